/*
 * wexhistutil.cpp - the history check and repair utility (see
 * wexhistutil.h).  Owns the duplicate file, the bad-number list, the
 * repair pass and the switch; the history's records are read and written
 * through the record-file library and the history codec of
 * ketterow/records, never parsed here by hand beyond the common head.
 */
#include "wexhistutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coding.h"
#include "file.h"
#include "holders.h"
#include "mem.h"
#include "path.h"
#include "trace.h"

// Finds inode numbers and file indexes that a history uses twice and pool pages that are damaged
// or offer numbers in use, writes a repaired copy and, in a separate call, puts a copy in place of
// the history. KtHistUtilCheckHistoryFile drives the first part: the parse fills the page map and
// writes two work records for each inode record, two sorted walks over that work file fill the
// bad-number list, and the repair pass reads the source again with the list and the map in hand.
// These passes share one open source and move its read position, so each rewinds before it reads.
// The source is only read; KtHistUtilSwitchHistoryFiles is what replaces it, after keeping a copy
// of the old file.
KT_TRACE_MODULE("HISTUTIL")

using kt::PutLe32;
using kt::PutLe64;

namespace {

using RecsHolder = kt::Owned<RecsS, RecsClose>;

/* Numbers that are never handed out and never raise the counter. */
bool IsReservedInode(uint32_t ulInode) { return ulInode > WEX_HIGHEST_INODE; }

/* A pool string as std::string (freed). */
std::string TakeText(char *pstr)
{
    // Takes ownership of the buffer: its text is copied and the buffer freed, so the caller must
    // not use the pointer afterwards. A null pointer gives an empty string, which the callers test
    // to learn that the home path could not be built.
    std::string s = pstr != nullptr ? pstr : "";
    if (pstr != nullptr) {
        MemFree(pstr);
    }
    return s;
}

/* Length of a record as the record file hands it out (the library checked it against the file). */
size_t RecordLength(const void *p) { return WexHistoryRecordLength(p); }

// A record too short for the common head gives 0 instead of a read past its end.
long RecordType(const void *p, size_t n) { return n >= WEX_HISTORY_HEAD_SIZE ? WexHistoryRecordType(p) : 0; }

/* Where the duplicate file goes: the home's tmp directory when there is one, else the history's directory. */
std::string DupDirectory(const char *pstrSource)
{
    // The home's tmp directory counts only when it exists, is a directory and can be written by
    // this process; a missing one is not created here.
    std::string strTmp = TakeText(PathHomeBuild("tmp", nullptr));
    struct stat tInfo;
    if (!strTmp.empty() && stat(strTmp.c_str(), &tInfo) == 0 && S_ISDIR(tInfo.st_mode) &&
        access(strTmp.c_str(), W_OK) == 0) {
        return strTmp;
    }
    std::string strSource = pstrSource;
    size_t nSlash = strSource.rfind('/');
    // The directory part of the history's path: "a/b/hist" gives "a/b", "hist" without a slash
    // gives ".", and "/hist" gives "/" because cutting at position 0 would leave an empty string.
    return nSlash == std::string::npos ? std::string(".") : nSlash == 0 ? std::string("/") : strSource.substr(0, nSlash);
}

/* A new, empty duplicate file at a unique path, deleted when closed. */
bool CreateDupFile(const char *pstrSource, RecsHolder *poDup)
{
    std::string strPath = DupDirectory(pstrSource) + "/histdupXXXXXX";
    // mkstemp writes the chosen name over the six X characters, so it needs a writable buffer that
    // ends in a NUL.
    std::vector<char> vPath(strPath.begin(), strPath.end());
    vPath.push_back('\0');
    int iFd = mkstemp(vPath.data());
    if (iFd < 0) {
        TraceMessageInline(10, errno, eTraceLevelAlways,
                           "Failed to create file for duplicate inode check. Duplicate Inodes will not be checked.\n");
        return false;
    }
    // mkstemp is used only to claim a unique name. The record library opens the path itself, so
    // this descriptor is not needed any longer; the file stays on disk and has to be unlinked when
    // that open fails.
    close(iFd);
    RecsO oDup = nullptr;
    if (RecsOpen(&oDup, vPath.data(), RECS_MODE_CREATE, 0, 0) != RECS_RESULT_OK) {
        unlink(vPath.data());
        TraceMessageInline(11, 0, eTraceLevelAlways,
                           "Failed to create file records for duplicate inode check. Duplicate Inodes will not be "
                           "checked.\n");
        return false;
    }
    // Ties the file's life to the record object: whoever holds it at the end, this holder or a
    // caller it is released to, removes the file by closing it.
    RecsDeleteOnRelease(oDup, TRUE);
    poDup->Reset(oDup);
    return true;
}

// Stores one half of an inode record's number pair. The parse calls this twice per record with the
// roles swapped: an entity 40, generation 3, with stream 41, generation 2, gives (40, 3, other 41,
// 2, entity) and (41, 2, other 40, 3, stream). Both halves carry the same position and file index,
// so a sort by number brings an entity's and a stream's use of one number together.
bool WriteDup(RecsO oDup, uint32_t ulInode, uint32_t ulGeneration, bool bStream, uint32_t ulOther,
              uint32_t ulOtherGeneration, int64_t llPosition, uint64_t ullFileIndex)
{
    WexDupInodeRecordT t{};
    t.ulInode = ulInode;
    t.ulGeneration = ulGeneration;
    t.bStreamInode = bStream ? TRUE : FALSE;
    t.ulOtherInode = ulOther;
    t.ulOtherGeneration = ulOtherGeneration;
    t.llRecsPosition = llPosition;
    t.ullFileIndex = ullFileIndex;
    uint8_t ab[WEX_DUP_INODE_RECORD_SIZE];
    WexDupInodeRecordEncode(t, ab);
    return RecsWrite(oDup, ab) == RECS_RESULT_OK;
}

/* Traces the history record stored at a position of the history file. */
void DisplayRecordAt(RecsO oExistingRecs, int64_t llPosition)
{
    void *pRecord = nullptr;
    // The seek moves the source's read position, which does no harm because the later passes over
    // the source rewind first. A failed seek or read is ignored, since the output is for the trace
    // only.
    if (oExistingRecs != nullptr && RecsSeek(oExistingRecs, llPosition) == RECS_RESULT_OK &&
        RecsRead(&pRecord, oExistingRecs) == RECS_RESULT_OK) {
        KtHistUtilDisplayHistoryInode(pRecord);
    }
}

/* Adds the records of a faulty group to the bad-number list. */
void AddRecordsToBadList(KtHistUtilBadListT *poBad, const std::vector<WexDupInodeRecordT> &vGroup,
                         BooleanT bDisableGenChanges)
{
    // A linear search keeps the list free of repeated numbers: an entry is appended only after
    // this finds none. The pointer it returns is used before the next append and is not kept
    // across one.
    auto Find = [&](uint32_t ulInode) -> WexDupInodeGenRecT * {
        for (WexDupInodeGenRecT &t : *poBad) {
            if (t.ulInode == ulInode) {
                return &t;
            }
        }
        return nullptr;
    };
    // A listed number ends with the highest generation met for it, which the repair then gives to
    // its entity records. With bDisableGenChanges the generation first stored stays.
    auto Raise = [&](WexDupInodeGenRecT *pt, uint32_t ulGeneration) {
        if (!bDisableGenChanges && ulGeneration > pt->ulGeneration) {
            pt->ulGeneration = ulGeneration;
            TraceMessageInline(20, 0, eTraceLevelNormal, "Inode %lu, generation changed to %lu\n",
                               static_cast<unsigned long>(pt->ulInode), static_cast<unsigned long>(ulGeneration));
        }
    };
    auto Append = [&](uint32_t ulInode, uint32_t ulGeneration, bool bStream) {
        /* Number 0 stands for "no stream"; as a bad number it would renumber every record. */
        if (ulInode == 0) {
            return;
        }
        if (WexDupInodeGenRecT *pt = Find(ulInode); pt != nullptr) {
            Raise(pt, ulGeneration);
            return;
        }
        poBad->push_back({ulInode, ulGeneration, bStream ? TRUE : FALSE});
        TraceMessageInline(21, 0, eTraceLevelNormal, "Added inode %lu, generation %lu, stream Inode %s to bad inode list.\n",
                           static_cast<unsigned long>(ulInode), static_cast<unsigned long>(ulGeneration),
                           TraceBoolText(bStream));
    };
    // Both numbers of each record are looked at. A group for number 40 with the records (40,
    // stream 41) and (40, stream 52) first appends 40 and 41; the second record finds 40, raises
    // its generation if need be, and appends 52.
    for (const WexDupInodeRecordT &t : vGroup) {
        TraceMessageInline(22, 0, eTraceLevelNormal, "Found potential duplicate inodes %lu,%lu\n",
                           static_cast<unsigned long>(t.ulInode), static_cast<unsigned long>(t.ulOtherInode));
        if (WexDupInodeGenRecT *pt = Find(t.ulInode); pt != nullptr) {
            Raise(pt, t.ulGeneration);
        } else if (WexDupInodeGenRecT *ptOther = t.ulOtherInode != 0 ? Find(t.ulOtherInode) : nullptr;
                   ptOther != nullptr) {
            Raise(ptOther, t.ulOtherGeneration);
        } else {
            Append(t.ulInode, t.ulGeneration, t.bStreamInode != FALSE);
        }
        // The partner is of the opposite kind, so its stream flag is the inverse of this record's.
        // If the partner is already listed, this only raises its generation.
        Append(t.ulOtherInode, t.ulOtherGeneration, t.bStreamInode == FALSE);
    }
}

/*
 * Sorts the duplicate file and hands every group of consecutive records
 * that the key puts together to fnGroup.  Groups have no size limit.
 */
template <typename KeyFn, typename GroupFn>
bool WalkGroups(RecsO oDup, RecsCompareFnT fnCompare, KeyFn fnKey, GroupFn fnGroup)
{
    // Sorting makes records with equal keys neighbours, so fnCompare must order by everything that
    // fnKey returns before it orders by anything else. The same work file is sorted anew for each
    // walk, which is why the two walks can use different orders.
    if (RecsSort(oDup, fnCompare, nullptr) != RECS_RESULT_OK || RecsRewind(oDup) != RECS_RESULT_OK) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Failed to sort potential duplicate inode list.\n");
        return false;
    }
    std::vector<WexDupInodeRecordT> vGroup;
    for (;;) {
        void *pRecord = nullptr;
        long lResult = RecsRead(&pRecord, oDup);
        if (lResult == RECS_RESULT_END) {
            break;
        }
        WexDupInodeRecordT t;
        // The record is decoded into a local copy, so the group does not depend on the buffer that
        // the record file hands out. One record that cannot be decoded ends the walk with false,
        // and the check as a whole then fails.
        if (lResult != RECS_RESULT_OK || !WexDupInodeRecordDecode(pRecord, RecordLength(pRecord), &t)) {
            TraceMessageInline(31, lResult, eTraceLevelAlways, "Failed to read potential duplicate inode list.\n");
            return false;
        }
        // Comparing with the first record of the group is enough, since all the records in it have
        // the same key. A changed key hands over the finished group before the new record starts
        // the next.
        if (!vGroup.empty() && fnKey(vGroup.front()) != fnKey(t)) {
            fnGroup(vGroup);
            vGroup.clear();
        }
        vGroup.push_back(t);
    }
    // The end of the file closes the last group, which no change of key does. An empty work file
    // leaves the group empty, and fnGroup is not called.
    if (!vGroup.empty()) {
        fnGroup(vGroup);
    }
    return true;
}

// Compares instead of subtracting: the numbers are unsigned, and 1 - 4000000000 would wrap to a
// positive value and turn the order round.
template <typename T> int Order(T a, T b) { return a < b ? -1 : a > b ? 1 : 0; }

/* Decodes both duplicate records for a comparator; a record that does not decode sorts first. */
bool DecodePair(const void *p1, const void *p2, WexDupInodeRecordT *pt1, WexDupInodeRecordT *pt2)
{
    // Both records must decode before a comparator may look at either. On false the two structures
    // may be filled only in part, so the comparators return at once.
    return WexDupInodeRecordDecode(p1, RecordLength(p1), pt1) && WexDupInodeRecordDecode(p2, RecordLength(p2), pt2);
}

/* ---- the repair ---- */

struct RepairS {
    // The bad-number list, read only during the repair; the list has to be complete before the
    // pass starts, since records are written out as they are met.
    const KtHistUtilBadListT *pBad = nullptr;
    // The good pages by page number. The pass clears bits in them while it reads the inode
    // records, and they are written after the last of those.
    KtHistUtilInodeMapT *pMap = nullptr;
    BooleanT bDisableGenChanges = FALSE;
    // The next replacement file index, counted down: the first renumbered record gets UINT64_MAX,
    // the second UINT64_MAX - 1, so no two renumbered records share one.
    uint64_t ullNextFileIndex = UINT64_MAX;
    // The highest entity, stream or parent number met, without the reserved ones. It stays 0 when
    // there is none, and the master's next number is then left alone.
    uint32_t ulMaxInode = 0;
    uint32_t ulMaxGeneration = 0;
    // The highest pool page that a number in use falls into, with -1 for none. Page 0 is a real
    // page, so 0 could not stand for "none". It serves the closing trace only.
    long lLargestPage = -1;
    long lLargestPageMaxBit = 0;
    long lRenumbered = 0;
    long lBitsCleared = 0;
};

/* Gives a record of a bad number a new file index (and the bad entry's generation when allowed). */
void AmendBadInodes(RepairS *ptRepair, std::vector<uint8_t> *pvRecord)
{
    uint8_t *p = pvRecord->data();
    // Every record that carries a bad number, as its entity or as its stream, gets a file index of
    // its own, so two records that clashed no longer share one. The inode numbers themselves are
    // not changed, which is why the caller can go on using the numbers it decoded before this
    // call.
    uint32_t ulInode = WexHistoryInodeNumber(p);
    uint32_t ulStream = WexHistoryStreamInode(p);
    for (const WexDupInodeGenRecT &t : *ptRepair->pBad) {
        if (t.ulInode != ulInode && t.ulInode != ulStream) {
            continue;
        }
        TraceMessageInline(40, 0, eTraceLevelNormal, "Handling bad inode number %lu.\n",
                           static_cast<unsigned long>(t.ulInode));
        WexHistorySetFileIndex(p, ptRepair->ullNextFileIndex--);
        ptRepair->lRenumbered++;
        uint32_t ulGeneration = WexHistoryGeneration(p);
        // Only an entity number has its generation raised, and it is not lowered: with number 40
        // listed at generation 5, a record of 40 at generation 3 becomes 5 and one at 5 stays. A
        // match through the stream number, or an entry listed as a stream, changes the file index
        // alone.
        if (t.ulInode == ulInode && !t.bStreamInode && !ptRepair->bDisableGenChanges && ulGeneration < t.ulGeneration) {
            WexHistorySetGeneration(p, t.ulGeneration);
            TraceMessageInline(41, 0, eTraceLevelNormal, "Inode %lu - gen %lu renumbered to %lu in history file.\n",
                               static_cast<unsigned long>(ulInode), static_cast<unsigned long>(ulGeneration),
                               static_cast<unsigned long>(t.ulGeneration));
        }
        // Stops at the first match, so a record whose entity and stream are both listed uses up
        // one new file index and is counted once.
        return;
    }
}

/* Takes an in-use number out of the pool when its free bit is set. */
void UpdateAndCheckInodeMapEntry(RepairS *ptRepair, uint32_t ulInode)
{
    long lPage = 0, lByte = 0, lBit = 0;
    // Number 0 means "no stream" and has no place in the pool; WexHistoryPoolBit turns down
    // further numbers. Both are passed over without a trace.
    if (ulInode == 0 || !WexHistoryPoolBit(ulInode, &lPage, &lByte, &lBit)) {
        return;
    }
    auto it = ptRepair->pMap->find(lPage);
    // No page for this number means that the pool does not offer it, so there is nothing to clear.
    // This is also the case when its page was corrupt and left out of the map.
    if (it == ptRepair->pMap->end()) {
        TraceMessageInline(42, 0, eTraceLevelHiVerbose, "No corresponding inode map found for Inode %lu",
                           static_cast<unsigned long>(ulInode));
        return;
    }
    WexHistoryInodeMapRecordS &tPage = it->second;
    TraceMessageInline(43, 0, eTraceLevelHiVerbose, "Inode %lu found in inode map, base - %ld, byte - %ld, MaxBit - %ld",
                       static_cast<unsigned long>(ulInode), lPage, lByte, static_cast<long>(tPage.lMaxBit));
    if (lPage > ptRepair->lLargestPage) {
        ptRepair->lLargestPage = lPage;
        ptRepair->lLargestPageMaxBit = tPage.lMaxBit;
    }
    // A set bit means that the number is free to be handed out, which must not hold for one a
    // record uses. With bit 5 of a byte 0x21 the mask 0x20 matches and the byte becomes 0x01. The
    // page's lMaxBit is not lowered, so a page that loses its last set bit here is still written.
    uint8_t &b = tPage.atBits[lByte];
    if ((b & (1U << lBit)) != 0) {
        TraceMessageInline(44, 0, eTraceLevelNormal, "Inode map entry incorrectly set available for inode number %lu.",
                           static_cast<unsigned long>(ulInode));
        b = static_cast<uint8_t>(b & ~(1U << lBit));
        TraceMessageInline(45, 0, eTraceLevelHiVerbose, "Byte value is %x", b);
        ptRepair->lBitsCleared++;
    }
}

void RaiseMaxima(RepairS *ptRepair, const WexHistoryInodeRecordV4S &t)
{
    // Parent numbers count as well as the record's own, since the next number must lie above every
    // one in use. Reserved numbers are left out, as one of them would push the counter past the
    // range that is handed out.
    for (uint32_t ul : {t.ulInode, t.ulStreamInode, t.ulParentInode}) {
        if (!IsReservedInode(ul)) {
            ptRepair->ulMaxInode = std::max(ptRepair->ulMaxInode, ul);
        }
    }
    // Generations have no reserved range here: those of all three numbers are taken, even where
    // the number beside them is reserved.
    ptRepair->ulMaxGeneration =
        std::max({ptRepair->ulMaxGeneration, t.ulGeneration, t.ulStreamGeneration, t.ulParentGeneration});
}

// Traces only; a difference is no failure. The two records are expected to differ after a repair
// that dropped corrupt pages or had to raise the next inode number or generation.
void ValidateMasterRecords(const WexHistoryMasterRecordS &tNew, const WexHistoryMasterRecordS &tOld)
{
    if (tNew.ulHistoryEntries == tOld.ulHistoryEntries && tNew.ulGeneration == tOld.ulGeneration &&
        tNew.ulNextInode == tOld.ulNextInode && tNew.lInodeMapEntries == tOld.lInodeMapEntries) {
        TraceMessageInline(50, 0, eTraceLevelNormal, "Master record validation succeeded\n");
        return;
    }
    TraceMessageInline(51, 0, eTraceLevelNormal,
                       "Master records differ - number of history entries (new/old) - %lu, %lu; next generation "
                       "number (new/old) - %lu, %lu; next inode number (new/old) - %lu, %lu; number of inode map "
                       "entries (new/old) - %ld, %ld",
                       static_cast<unsigned long>(tNew.ulHistoryEntries), static_cast<unsigned long>(tOld.ulHistoryEntries),
                       static_cast<unsigned long>(tNew.ulGeneration), static_cast<unsigned long>(tOld.ulGeneration),
                       static_cast<unsigned long>(tNew.ulNextInode), static_cast<unsigned long>(tOld.ulNextInode),
                       static_cast<long>(tNew.lInodeMapEntries), static_cast<long>(tOld.lInodeMapEntries));
}

void CompareBadListWithInodeMap(const std::vector<long> &vCorruptBases, const KtHistUtilInodeMapT &oMap)
{
    TraceMessageInline(52, 0, eTraceLevelNormal, "Start compare of old and new inode maps");
    // Runs after the repair, with the map as it was written. A base can be -1 here, for a page too
    // short to hold one; a base that does have a good page includes the case of a second page for
    // a base already taken.
    for (long lBase : vCorruptBases) {
        auto it = oMap.find(lBase);
        if (it == oMap.end()) {
            TraceMessageInline(53, 0, eTraceLevelNormal, "Corrupt inode map object, base %ld, has no good page", lBase);
        } else {
            TraceMessageInline(54, 0, eTraceLevelNormal, "Corrupt inode map object, base %ld, good page MaxBit %ld",
                               lBase, static_cast<long>(it->second.lMaxBit));
        }
    }
    TraceMessageInline(55, 0, eTraceLevelNormal, "End compare of old and new inode maps\n");
}

/* Numbers of inode records whose free bit is set in a good page: the pool would hand them out again. */
bool CountInUseFree(RecsO oSource, const KtHistUtilInodeMapT &oMap, long *plCount)
{
    *plCount = 0;
    // Without pages the pool offers nothing, so no number can be both free and in use and the
    // whole pass over the file is saved.
    if (oMap.empty()) {
        return true;
    }
    if (RecsRewind(oSource) != RECS_RESULT_OK) {
        return false;
    }
    // The same test as in UpdateAndCheckInodeMapEntry, but the page is left as it is: the repair
    // must still find the bit set in order to clear and count it.
    auto IsFree = [&](uint32_t ulInode) {
        long lPage = 0, lByte = 0, lBit = 0;
        if (ulInode == 0 || !WexHistoryPoolBit(ulInode, &lPage, &lByte, &lBit)) {
            return false;
        }
        auto it = oMap.find(lPage);
        return it != oMap.end() && (it->second.atBits[lByte] & (1U << lBit)) != 0;
    };
    for (;;) {
        void *pRecord = nullptr;
        long lResult = RecsRead(&pRecord, oSource);
        if (lResult == RECS_RESULT_END) {
            return true;
        }
        if (lResult != RECS_RESULT_OK) {
            return false;
        }
        size_t n = RecordLength(pRecord);
        WexHistoryInodeRecordV4S t;
        // Pool pages, the master and anything that does not decode are passed over. The parse has
        // accepted the whole file before this runs, so damage is not reported a second time.
        if (RecordType(pRecord, n) < WEX_HISTORY_TYPE_INODE_V1 || !WexHistoryInodeDecode(pRecord, n, &t)) {
            continue;
        }
        // Counts uses, not bits: a free bit whose number stands in two records adds 2 here, while
        // the repair clears it once and then counts 1.
        for (uint32_t ul : {t.ulInode, t.ulStreamInode}) {
            if (IsFree(ul)) {
                TraceMessageInline(46, 0, eTraceLevelNormal,
                                   "Inode map entry incorrectly set available for inode number %lu.",
                                   static_cast<unsigned long>(ul));
                (*plCount)++;
            }
        }
    }
}

/* Both names name one file. */
bool SameFile(const char *pstr1, const char *pstr2)
{
    struct stat t1, t2;
    // Compares device and inode, so a link to the history is recognised as well as the same path
    // written in another way. A destination that does not exist yet fails its stat and gives
    // false, the usual case.
    return stat(pstr1, &t1) == 0 && stat(pstr2, &t2) == 0 && t1.st_dev == t2.st_dev && t1.st_ino == t2.st_ino;
}

/*
 * The repair pass: the source again from its start into the destination.
 * FALSE with the reason in strFailure.
 */
bool WriteRepairedHistory(RecsO oSource, const char *pstrDest, const KtHistUtilBadListT &vBad,
                          KtHistUtilInodeMapT *poMap, BooleanT bDisableGenChanges, KtHistUtilReportT *ptReport,
                          WexHistoryMasterRecordS *ptOldMaster, WexHistoryMasterRecordS *ptNewMaster)
{
    RecsO oNew = nullptr;
    if (RecsOpen(&oNew, pstrDest, RECS_MODE_CREATE, 0, 0) != RECS_RESULT_OK) {
        TraceMessageInline(60, 0, eTraceLevelAlways, "Failed to open destination history file %s\n", pstrDest);
        ptReport->strFailure = std::string("cannot create ") + pstrDest;
        return false;
    }
    // From here the holder owns the new file, so every early return closes it.
    RecsHolder oDest(oNew);
    // Notes the reason and marks the half-written destination for removal; the holder's close on
    // return then deletes it, and no incomplete file is left that could be taken for a repaired
    // one.
    auto Fail = [&](const std::string &strWhy) {
        ptReport->strFailure = strWhy;
        RecsDeleteOnRelease(oDest.Get(), TRUE);
        return false;
    };
    RepairS tRepair;
    tRepair.pBad = &vBad;
    tRepair.pMap = poMap;
    tRepair.bDisableGenChanges = bDisableGenChanges;
    bool bMaster = false;
    uint32_t ulEntries = 0;
    if (RecsRewind(oSource) != RECS_RESULT_OK) {
        return Fail("cannot read the history again");
    }
    for (;;) {
        void *pRecord = nullptr;
        long lResult = RecsRead(&pRecord, oSource);
        if (lResult == RECS_RESULT_END) {
            break;
        }
        if (lResult != RECS_RESULT_OK) {
            return Fail("cannot read the history again");
        }
        size_t n = RecordLength(pRecord);
        long lType = RecordType(pRecord, n);
        // Tested before the type, so that any record after the master is refused, a second master
        // included.
        if (bMaster) {
            TraceMessageInline(61, 0, eTraceLevelAlways, "Error - master record is not last record\n");
            return Fail("the master record is not the last record");
        }
        // The old master is kept for its counters and is not copied: the new one needs the entry
        // count and the maxima, which are known only after the last inode record.
        if (lType == WEX_HISTORY_TYPE_MASTER) {
            TraceMessageInline(62, 0, eTraceLevelNormal, "Got Master record.\n");
            bMaster = WexHistoryMasterDecode(pRecord, n, ptOldMaster);
            if (!bMaster) {
                return Fail("the master record is damaged");
            }
            continue;
        }
        // Source pages are dropped here and written from the map after the loop, once the bits of
        // the numbers in use are cleared. A corrupt page is not in the map and so vanishes, and
        // the free numbers that only it listed leave the pool.
        if (lType == WEX_HISTORY_TYPE_INODE_MAP) {
            continue;
        }
        WexHistoryInodeRecordV4S tInode;
        if (!WexHistoryInodeDecode(pRecord, n, &tInode)) {
            return Fail("an inode record is damaged");
        }
        // The changes go into a copy, so the buffer of the source's record file stays untouched.
        std::vector<uint8_t> vRecord(static_cast<const uint8_t *>(pRecord), static_cast<const uint8_t *>(pRecord) + n);
        AmendBadInodes(&tRepair, &vRecord);
        // tInode holds the values from before the amendment. That is enough for the maxima,
        // because a raised generation was taken from some record of this same history and is
        // counted when that record is read.
        RaiseMaxima(&tRepair, tInode);
        ulEntries++;
        KtHistUtilDisplayHistoryInode(vRecord.data());
        // Must come before the pages are written below: only here does the map learn which of its
        // free numbers are in use.
        UpdateAndCheckInodeMapEntry(&tRepair, tInode.ulInode);
        UpdateAndCheckInodeMapEntry(&tRepair, tInode.ulStreamInode);
        if (RecsWrite(oDest.Get(), vRecord.data()) != RECS_RESULT_OK) {
            return Fail("cannot write the repaired history");
        }
    }
    if (!bMaster) {
        return Fail("the history has no master record");
    }
    KtHistUtilDisplayDuplicates(vBad);
    TraceMessageInline(63, 0, eTraceLevelNormal, "Found and repaired %ld bad inode map inode mappings",
                       tRepair.lBitsCleared);
    TraceMessageInline(64, 0, eTraceLevelNormal, "Writing inode map, size %ld", static_cast<long>(poMap->size()));
    long lPages = 0;
    // An empty page is skipped here although KtHistUtilWriteInodeMap would accept it without
    // writing, because lPages goes into the master and must count only the pages that are in the
    // file.
    for (const auto &[lBase, tPage] : *poMap) {
        if (tPage.lMaxBit == 0) {
            continue;
        }
        if (!KtHistUtilWriteInodeMap(&tPage, oDest.Get())) {
            TraceMessageInline(65, 0, eTraceLevelAlways, "\nERROR - failed to write inode map\n");
            return Fail("cannot write the pool pages");
        }
        lPages++;
    }
    TraceMessageInline(66, 0, eTraceLevelNormal, "Writing Master Record.");
    TraceMessageInline(67, 0, eTraceLevelNormal, "Have %lu history entries.", static_cast<unsigned long>(ulEntries));
    WexHistoryMasterRecordS tNew{};
    tNew.lLength = WEX_HISTORY_MASTER_SIZE;
    tNew.lType = WEX_HISTORY_TYPE_MASTER;
    tNew.ulNextInode = ptOldMaster->ulNextInode;
    // The next number to hand out must lie above every number in use. With 500 in the old master
    // and 612 the highest found it becomes 613; with 500 and 420 it stays 500, so the counter is
    // not lowered.
    if (tRepair.ulMaxInode != 0 && tRepair.ulMaxInode + 1 > tNew.ulNextInode) {
        TraceMessageInline(68, 0, eTraceLevelNormal, "Maximum Inode issued exceeds old master record value (old/new) %lu %lu",
                           static_cast<unsigned long>(tNew.ulNextInode), static_cast<unsigned long>(tRepair.ulMaxInode + 1));
        tNew.ulNextInode = tRepair.ulMaxInode + 1;
    }
    tNew.ulGeneration = ptOldMaster->ulGeneration;
    // Works like the next inode number: 5 in the old master and 9 found gives 10. At UINT32_MAX
    // the addition would wrap to 0, so the old value is kept then.
    if (ptOldMaster->ulGeneration < tRepair.ulMaxGeneration && tRepair.ulMaxGeneration < UINT32_MAX) {
        TraceMessageInline(69, 0, eTraceLevelNormal,
                           "Maximum generation exceeds old master record value (old/new) %lu %lu",
                           static_cast<unsigned long>(tNew.ulGeneration),
                           static_cast<unsigned long>(tRepair.ulMaxGeneration + 1));
        tNew.ulGeneration = tRepair.ulMaxGeneration + 1;
    }
    tNew.lInodeMapEntries = static_cast<int32_t>(lPages);
    tNew.lVersion = ptOldMaster->lVersion;
    tNew.ulHistoryEntries = ulEntries;
    tNew.bHasShortNames = ptOldMaster->bHasShortNames;
    tNew.bHistCompareDataPresent = FALSE;
    if (tRepair.lLargestPage >= 0) {
        // Puts page and bit together again, with 2^15 = 32768 numbers to a page: page 2 with a
        // maximum bit of 100 gives 65536 + 100 + 1 = 65637. The sum is made in 64 bits because a
        // high page shifted by 15 may not fit in 32. The outcome is traced and does not change the
        // file.
        long long llMaxAvailable = ((static_cast<long long>(tRepair.lLargestPage) << 15) | tRepair.lLargestPageMaxBit) + 1;
        if (llMaxAvailable < static_cast<long long>(tNew.ulNextInode)) {
            TraceMessageInline(70, 0, eTraceLevelNormal, "Max inode available from inode map - %lld, Next inode from freelist - %lu",
                               llMaxAvailable, static_cast<unsigned long>(tNew.ulNextInode));
        } else {
            TraceMessageInline(71, 0, eTraceLevelAlways,
                               "Error - Max inode available from inode map - %lld, exceeds next inode from free list - %lu",
                               llMaxAvailable, static_cast<unsigned long>(tNew.ulNextInode));
        }
        TraceMessageInline(72, 0, eTraceLevelNormal, "Maximum inode map page - %ld, Maximum bit - %ld",
                           tRepair.lLargestPage, tRepair.lLargestPageMaxBit);
    }
    std::vector<uint8_t> vMaster;
    WexHistoryMasterEncode(tNew, &vMaster);
    // Written last, since the parse refuses a history in which a record follows the master.
    if (RecsWrite(oDest.Get(), vMaster.data()) != RECS_RESULT_OK) {
        TraceMessageInline(73, 0, eTraceLevelAlways, "Error - failed to write master record\n");
        return Fail("cannot write the master record");
    }
    TraceMessageInline(74, 0, eTraceLevelNormal, "Wrote %ld inode map entries\n", lPages);
    // Taken out of the holder so that the result of the close can be tested: a repaired file
    // counts as written only when this succeeds. The holder no longer owns the file at this point,
    // so a failure unlinks it by name.
    RecsO oClose = oDest.Release();
    if (!RecsClose(&oClose)) {
        TraceMessageInline(75, 0, eTraceLevelAlways, "Failed to close new history file\n");
        unlink(pstrDest);
        ptReport->strFailure = "cannot write the repaired history";
        return false;
    }
    // The counters and the new master are handed out only after a successful close. The number of
    // cleared bits replaces the count that the check had stored in the report.
    ptReport->lRenumbered = tRepair.lRenumbered;
    ptReport->lPoolBitsCleared = tRepair.lBitsCleared;
    *ptNewMaster = tNew;
    return true;
}

/* Copies a file to a new path (created 0600 with O_EXCL), synced; removed again on failure. */
/* Copies the rest of descriptor iIn to iOut; false when a read or a write fails. */
bool CopyDescriptor(int iIn, int iOut)
{
    std::vector<char> vBuffer(1 << 16);
    for (;;) {
        ssize_t nRead = read(iIn, vBuffer.data(), vBuffer.size());
        // A signal that interrupts the read has moved no data, so the call is simply repeated. Of
        // the other results, 0 is the end of the file and success, and a negative one is a
        // failure.
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead <= 0) {
            return nRead == 0;
        }
        // One write may take less than it was given: of 65536 bytes it may accept 40000, and the
        // next turn then writes the remaining 25536 from that offset. A result of 0 counts as a
        // failure, as the loop would otherwise not end.
        for (ssize_t nDone = 0; nDone < nRead;) {
            ssize_t nWritten = write(iOut, vBuffer.data() + nDone, static_cast<size_t>(nRead - nDone));
            if (nWritten < 0 && errno == EINTR) {
                continue;
            }
            if (nWritten <= 0) {
                return false;
            }
            nDone += nWritten;
        }
    }
}

/* The writer of a durable replace that copies an open file (the cookie points at its descriptor). */
BooleanT CopyDescriptorInto(int iOut, void *pCookie)
{
    return CopyDescriptor(*static_cast<int *>(pCookie), iOut) ? TRUE : FALSE;
}

// Makes the kept copy of the old history. O_EXCL refuses a path that already exists, so an earlier
// copy cannot be overwritten, and O_NOFOLLOW refuses a symbolic link as the last part of either
// path. The new file is closed before it is unlinked on a failure.
bool CopyFile(const std::string &strFrom, const std::string &strTo)
{
    kt::UniqueFd tIn(open(strFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!tIn) {
        return false;
    }
    kt::UniqueFd tOut(open(strTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tOut) {
        return false;
    }
    bool bOk = CopyDescriptor(tIn.Get(), tOut.Get());
    bOk = bOk && fsync(tOut.Get()) == 0;
    tOut.Reset();
    if (!bOk) {
        unlink(strTo.c_str());
    }
    return bOk;
}

// Syncing a file does not by itself put its name on the disk; the directory that holds the name
// has to be synced too. Without this a crash could lose the copy although its data was written.
bool SyncDirectoryOf(const std::string &strPath)
{
    size_t nSlash = strPath.rfind('/');
    std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    kt::UniqueFd tDir(open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return tDir && fsync(tDir.Get()) == 0;
}

bool IsRegularFile(const char *pstrPath)
{
    struct stat tInfo;
    // lstat looks at the name itself, so a symbolic link is refused even when it points to a
    // regular file.
    return lstat(pstrPath, &tInfo) == 0 && S_ISREG(tInfo.st_mode);
}

// Makes one level only, so parents have to be made first. A directory that exists is accepted with
// the mode it has; anything else of that name, a symbolic link included, is a failure.
bool MakeDirectory(const std::string &strPath)
{
    if (mkdir(strPath.c_str(), 0700) == 0) {
        return true;
    }
    struct stat tInfo;
    return errno == EEXIST && lstat(strPath.c_str(), &tInfo) == 0 && S_ISDIR(tInfo.st_mode);
}

} // namespace

// Writes the fixed little-endian image of a work record, independent of the structure's layout in
// memory. Length and type come first, as in the history's own records, because RecsWrite is given
// no size and the readers take it from the record. The zero word at offset 28 puts the two 64-bit
// fields on multiples of 8, at 32 and 40.
void WexDupInodeRecordEncode(const WexDupInodeRecordT &t, uint8_t abOut[WEX_DUP_INODE_RECORD_SIZE])
{
    PutLe32(abOut + 0, WEX_DUP_INODE_RECORD_SIZE);
    PutLe32(abOut + 4, WEX_DUP_INODE_RECORD_TYPE);
    PutLe32(abOut + 8, t.ulInode);
    PutLe32(abOut + 12, t.ulGeneration);
    PutLe32(abOut + 16, t.bStreamInode ? 1U : 0U);
    PutLe32(abOut + 20, t.ulOtherInode);
    PutLe32(abOut + 24, t.ulOtherGeneration);
    PutLe32(abOut + 28, 0);
    PutLe64(abOut + 32, static_cast<uint64_t>(t.llRecsPosition));
    PutLe64(abOut + 40, t.ullFileIndex);
}

// Reads the fields in the order in which WexDupInodeRecordEncode lays them down, and refuses a
// wrong length or type before it takes any value. The chain stops at the first field that fails,
// so *pt may be filled in part and must not be used after false.
bool WexDupInodeRecordDecode(const void *p, size_t n, WexDupInodeRecordT *pt)
{
    kt::KtReader tIn(p, n);
    uint32_t ulLength = 0, ulType = 0, ulStream = 0, ulPadding = 0;
    uint64_t ullPosition = 0;
    if (!tIn.Le32(&ulLength) || ulLength != WEX_DUP_INODE_RECORD_SIZE || !tIn.Le32(&ulType) ||
        ulType != WEX_DUP_INODE_RECORD_TYPE || !tIn.Le32(&pt->ulInode) || !tIn.Le32(&pt->ulGeneration) ||
        !tIn.Le32(&ulStream) || !tIn.Le32(&pt->ulOtherInode) || !tIn.Le32(&pt->ulOtherGeneration) ||
        !tIn.Le32(&ulPadding) || !tIn.Le64(&ullPosition) || !tIn.Le64(&pt->ullFileIndex)) {
        return false;
    }
    pt->lLength = static_cast<int32_t>(ulLength);
    pt->lType = static_cast<int32_t>(ulType);
    pt->bStreamInode = ulStream != 0 ? TRUE : FALSE;
    pt->lPadding = 0;
    pt->llRecsPosition = static_cast<int64_t>(ullPosition);
    return true;
}

/* What the last parse of a history found wrong with it, for the report (the trace holds the same). */
static std::string gstrParseFault;

// The attribute lets the compiler check the arguments against the format, as it does for printf. A
// text longer than 255 characters is cut.
static void ParseFault(const char *pstrFormat, ...) __attribute__((format(printf, 1, 2)));
static void ParseFault(const char *pstrFormat, ...)
{
    char ac[256];
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    vsnprintf(ac, sizeof ac, pstrFormat, tArgs);
    va_end(tArgs);
    gstrParseFault = ac;
}

// Reads a history once from its start, checks its structure, collects the good pages and feeds the
// work file. A damaged page is only counted, since the repair can leave it out; a bad length,
// inode record, type or master ends the parse with FALSE, as nothing could be rebuilt from it.
// oDupInodeRecs may be null, and then no duplicates are collected. *plNumCorrupted is set on
// success only.
BooleanT KtHistUtilParseExistingHistory(long *plNumCorrupted, RecsO oDupInodeRecs, KtHistUtilInodeMapT *poInodeMap,
                                        RecsO oExistingRecs, std::vector<long> *pvCorruptBases)
{
    long lGood = 0, lCorrupt = 0;
    bool bMaster = false;
    // Set in advance so that a failure before the first record has a reason too. A successful
    // parse leaves this text in place, so the string may be read only directly after a FALSE; it
    // is shared by all calls.
    gstrParseFault = "the file cannot be read from its start";
    if (poInodeMap == nullptr || oExistingRecs == nullptr || RecsRewind(oExistingRecs) != RECS_RESULT_OK) {
        return FALSE;
    }
    for (;;) {
        // Taken before the read, which moves on to the next record. The value goes into the
        // messages and into the work records, from which DisplayRecordAt later finds the history
        // record again.
        int64 llPosition = RecsPosition(oExistingRecs);
        void *pRecord = nullptr;
        long lResult = RecsRead(&pRecord, oExistingRecs);
        if (lResult == RECS_RESULT_END) {
            break;
        }
        if (lResult != RECS_RESULT_OK) {
            TraceMessageInline(80, lResult, eTraceLevelAlways,
                               "History file is damaged at position %lld: a record length is impossible",
                               static_cast<long long>(llPosition));
            ParseFault("the record at byte %lld has a length that does not fit the file",
                       static_cast<long long>(llPosition));
            return FALSE;
        }
        size_t n = RecordLength(pRecord);
        long lType = RecordType(pRecord, n);
        if (bMaster) {
            TraceMessageInline(81, 0, eTraceLevelAlways, "Error - master record is not last record\n");
            ParseFault("the record at byte %lld follows the master record, which must be the last",
                       static_cast<long long>(llPosition));
            return FALSE;
        }
        if (lType == WEX_HISTORY_TYPE_MASTER) {
            WexHistoryMasterRecordS tMaster;
            if (!WexHistoryMasterDecode(pRecord, n, &tMaster)) {
                TraceMessageInline(82, 0, eTraceLevelAlways, "Master record at position %lld is damaged",
                                   static_cast<long long>(llPosition));
                ParseFault("the master record at byte %lld (%zu bytes) is damaged", static_cast<long long>(llPosition),
                           n);
                return FALSE;
            }
            bMaster = true;
        } else if (lType == WEX_HISTORY_TYPE_INODE_MAP) {
            WexHistoryInodeMapRecordS tPage;
            // A page is good when it decodes and its base has not been seen before. A second page
            // for the same base is counted as corrupt even if it decodes, and the first one stays
            // in the map.
            if (WexHistoryInodeMapDecode(pRecord, n, &tPage) && poInodeMap->count(tPage.lBase) == 0) {
                TraceMessageInline(83, 0, eTraceLevelVerbose, "Found good inode map object, base is %ld",
                                   static_cast<long>(tPage.lBase));
                (*poInodeMap)[tPage.lBase] = tPage;
                lGood++;
            } else {
                // The base is read from a damaged page only if the record reaches that far;
                // otherwise -1 stands for "unknown". It is a suspicion for the trace and not a key
                // into the map.
                long lBase = n >= WEX_HISTORY_MAP_BASE_OFFSET + 4 ? WexHistoryInodeMapBase(pRecord) : -1;
                TraceMessageInline(84, 0, eTraceLevelNormal, "Found a corrupt Inode map object, Suspected base is %ld\n",
                                   lBase);
                if (pvCorruptBases != nullptr) {
                    pvCorruptBases->push_back(lBase);
                }
                lCorrupt++;
            }
        } else if (lType >= WEX_HISTORY_TYPE_INODE_V1 && lType <= WEX_HISTORY_TYPE_INODE_V4) {
            WexHistoryInodeRecordV4S t;
            if (!WexHistoryInodeDecode(pRecord, n, &t)) {
                TraceMessageInline(85, 0, eTraceLevelAlways,
                                   "Inode record at position %lld (type %ld, %zu bytes) lacks its fixed part or the "
                                   "NUL of its name. History file is corrupt.",
                                   static_cast<long long>(llPosition), lType, n);
                ParseFault("the inode record at byte %lld (type %ld, %zu bytes) lacks its fixed part or the NUL of "
                           "its name",
                           static_cast<long long>(llPosition), lType, n);
                return FALSE;
            }
            KtHistUtilDisplayHistoryInode(pRecord);
            // Two work records for each inode record, the second even when the stream number is 0.
            // The caller relies on this when it halves the count of the work file to get the
            // number of inode records.
            if (oDupInodeRecs != nullptr &&
                (!WriteDup(oDupInodeRecs, t.ulInode, t.ulGeneration, false, t.ulStreamInode, t.ulStreamGeneration,
                           llPosition, t.ullFileIndex) ||
                 !WriteDup(oDupInodeRecs, t.ulStreamInode, t.ulStreamGeneration, true, t.ulInode, t.ulGeneration,
                           llPosition, t.ullFileIndex))) {
                TraceMessageInline(86, 0, eTraceLevelAlways, "Failed to write potential duplicate inode record");
                ParseFault("the work file of possible duplicates could not be written");
                return FALSE;
            }
        } else {
            TraceMessageInline(87, lType, eTraceLevelAlways,
                               "Got unexpected record type building inode map. History file is corrupt.");
            ParseFault("the record at byte %lld (%zu bytes) has type %ld, which no history record has",
                       static_cast<long long>(llPosition), n, lType);
            return FALSE;
        }
    }
    // The master is the last record of a whole history, so a file without one has probably lost
    // its end and is not taken for a history.
    if (!bMaster) {
        TraceMessageInline(88, 0, eTraceLevelAlways, "History file has no master record. History file is corrupt.");
        ParseFault("the file has no master record at its end");
        return FALSE;
    }
    TraceMessageInline(89, 0, eTraceLevelNormal, "Found %ld Inode map entries, %ld were good, %ld were corrupt.\n",
                       lGood + lCorrupt, lGood, lCorrupt);
    if (lGood + lCorrupt == 0) {
        TraceMessageInline(90, 0, eTraceLevelNormal,
                           "Found 0 Inode map entries.\tAssuming this relationship has not been updated, or no inodes "
                           "have been returned to the map, therefore map would not exist.\n");
    }
    if (plNumCorrupted != nullptr) {
        *plNumCorrupted = lCorrupt;
    }
    return TRUE;
}

// Finds numbers used by more than one entity. Records with the same number are fine as long as
// they agree in file index and in kind. A group in which they do not agree goes into the bad list
// as a whole, with the partner numbers of its records. The work file is left sorted by number.
BooleanT KtHistUtilProcessDupInodes(KtHistUtilBadListT *poBadInodeList, RecsO oExistingRecs, RecsO oDupInodeRecs,
                                    BooleanT bDisableGenChanges)
{
    if (poBadInodeList == nullptr || oDupInodeRecs == nullptr) {
        return FALSE;
    }
    auto Group = [&](const std::vector<WexDupInodeRecordT> &vGroup) {
        const WexDupInodeRecordT &tFirst = vGroup.front();
        bool bFaulty = false;
        // Number 40 with file index 7 in one record and 9 in another is a fault. Any difference
        // within the group shows against its first record, so no other pairs need comparing.
        // Number 0 is exempt: all entities without a stream share it.
        for (size_t i = 1; i < vGroup.size() && !bFaulty; i++) {
            if (vGroup[i].ullFileIndex != tFirst.ullFileIndex && vGroup[i].ulInode != 0) {
                TraceMessageInline(100, 0, eTraceLevelNormal, "Found duplicate inode %lu - different FileIndex.\n",
                                   static_cast<unsigned long>(tFirst.ulInode));
                bFaulty = true;
            }
        }
        // The second kind of fault: one number serves as an entity in one record and as a stream
        // in another, even under the same file index.
        for (size_t i = 1; i < vGroup.size() && !bFaulty; i++) {
            if (vGroup[i].bStreamInode != tFirst.bStreamInode && vGroup[i].ulInode != 0) {
                TraceMessageInline(101, 0, eTraceLevelNormal, "Found duplicate inode/stream inode %lu - ",
                                   static_cast<unsigned long>(tFirst.ulInode));
                bFaulty = true;
            }
        }
        if (bFaulty) {
            for (const WexDupInodeRecordT &t : vGroup) {
                DisplayRecordAt(oExistingRecs, t.llRecsPosition);
            }
            AddRecordsToBadList(poBadInodeList, vGroup, bDisableGenChanges);
        }
    };
    return WalkGroups(oDupInodeRecs, KtHistUtilCompareInodes, [](const WexDupInodeRecordT &t) { return t.ulInode; },
                      Group)
               ? TRUE
               : FALSE;
}

// The reverse of the check by number: it finds a file index shared by different entity numbers,
// which that check cannot see. It adds to the same list, in which numbers already present only
// have their generation raised.
BooleanT KtHistUtilProcessDupFileIndex(KtHistUtilBadListT *poBadInodeList, RecsO oExistingRecs, RecsO oDupInodeRecs,
                                       BooleanT bDisableGenChanges)
{
    if (poBadInodeList == nullptr || oDupInodeRecs == nullptr) {
        return FALSE;
    }
    /* Stream records sort apart from entity records, so a group holds one kind only. */
    auto Group = [&](const std::vector<WexDupInodeRecordT> &vGroup) {
        // The stream groups can be passed over, since each inode record also put an entity record
        // with the same index into the work file, and that one names the stream as its partner.
        if (vGroup.front().bStreamInode) {
            return;
        }
        for (size_t i = 1; i < vGroup.size(); i++) {
            // File index 7 held by the numbers 40 and 50 is a fault, while several records of 40
            // under index 7 are not. The whole group is added at the first difference, so the
            // search ends there.
            if (vGroup[i].ulInode != vGroup.front().ulInode && vGroup[i].ulInode != 0) {
                TraceMessageInline(110, 0, eTraceLevelNormal, "Found duplicate fileindex %llu\n",
                                   static_cast<unsigned long long>(vGroup.front().ullFileIndex));
                for (const WexDupInodeRecordT &t : vGroup) {
                    DisplayRecordAt(oExistingRecs, t.llRecsPosition);
                }
                AddRecordsToBadList(poBadInodeList, vGroup, bDisableGenChanges);
                return;
            }
        }
    };
    return WalkGroups(
               oDupInodeRecs, KtHistUtilCompareFileIndex,
               [](const WexDupInodeRecordT &t) { return std::make_pair(t.ullFileIndex, t.bStreamInode != FALSE); }, Group)
               ? TRUE
               : FALSE;
}

// Returns TRUE only when a repaired file was written. A clean history, a check that found faults
// and a failure all return FALSE, so the caller has to look at *pbFailed first and then at
// *pbRewriteRequired. For a clean history no destination is created. All three output pointers may
// be null.
BooleanT KtHistUtilCheckHistoryFile(BooleanT *pbRewriteRequired, BooleanT *pbFailed, const char *pstrSourceHistFile,
                                    const char *pstrDestHistFile, BooleanT bDisableGenChanges, BooleanT bCheckOnly,
                                    KtHistUtilReportT *ptReport)
{
    KtHistUtilReportT tLocal;
    KtHistUtilReportT &tReport = ptReport != nullptr ? *ptReport : tLocal;
    tReport = KtHistUtilReportT{};
    BooleanT bRewrite = FALSE;
    // Failure is assumed until every check has run, so each early return reports it without
    // setting it. Done stores both flags on every way out.
    BooleanT bFailed = TRUE;
    auto Done = [&](BooleanT bResult) {
        if (pbRewriteRequired != nullptr) {
            *pbRewriteRequired = bRewrite;
        }
        if (pbFailed != nullptr) {
            *pbFailed = bFailed;
        }
        return bResult;
    };
    if (pstrSourceHistFile == nullptr || (!bCheckOnly && pstrDestHistFile == nullptr)) {
        tReport.strFailure = "no history file named";
        return Done(FALSE);
    }
    // The destination is opened in create mode while the source is still being read, so the two
    // must not be one file.
    if (!bCheckOnly && SameFile(pstrSourceHistFile, pstrDestHistFile)) {
        TraceMessageInline(120, 0, eTraceLevelAlways, "The destination %s is the history file itself\n", pstrDestHistFile);
        tReport.strFailure = "the repaired file must not be the history file itself";
        return Done(FALSE);
    }
    RecsO oOpened = nullptr;
    if (RecsOpen(&oOpened, pstrSourceHistFile, RECS_MODE_OPEN, 0, 0) != RECS_RESULT_OK) {
        TraceMessageInline(121, 0, eTraceLevelAlways, "Failed to open history file %s\n", pstrSourceHistFile);
        tReport.strFailure = std::string("cannot open ") + pstrSourceHistFile;
        return Done(FALSE);
    }
    RecsHolder oSource(oOpened);
    RecsHolder oDup;
    // The result is ignored on purpose: without the work file the duplicate checks are left out,
    // but the structure of the file and its pool pages are still checked.
    CreateDupFile(pstrSourceHistFile, &oDup);
    KtHistUtilInodeMapT oMap;
    std::vector<long> vCorruptBases;
    long lCorrupt = 0;
    if (!KtHistUtilParseExistingHistory(&lCorrupt, oDup.Get(), &oMap, oSource.Get(), &vCorruptBases)) {
        tReport.strFailure = "not a valid history file: " + gstrParseFault;
        return Done(FALSE);
    }
    int64 llRecords = oDup ? RecsEntryCount(oDup.Get()) : -1;
    // The work file holds two records for each inode record, so 240 entries mean 120. Without a
    // work file the count is not known and 0 is reported.
    tReport.lInodeRecords = llRecords >= 0 ? static_cast<long>(llRecords / 2) : 0;
    tReport.lGoodPages = static_cast<long>(oMap.size());
    tReport.lCorruptPages = lCorrupt;
    KtHistUtilBadListT vBad;
    // Both walks add to one list, so a number found by the first is not entered again by the
    // second. The order does not matter to the work file, which each walk sorts for itself.
    if (oDup && (!KtHistUtilProcessDupInodes(&vBad, oSource.Get(), oDup.Get(), bDisableGenChanges) ||
                 !KtHistUtilProcessDupFileIndex(&vBad, oSource.Get(), oDup.Get(), bDisableGenChanges))) {
        tReport.strFailure = "cannot sort the duplicate list";
        return Done(FALSE);
    }
    // The duplicates are in the list now. Closing the work file here deletes it, and its space is
    // free again before the repaired copy is written.
    oDup.Reset();
    tReport.lBadNumbers = static_cast<long>(vBad.size());
    long lInUseFree = 0;
    if (!CountInUseFree(oSource.Get(), oMap, &lInUseFree)) {
        tReport.strFailure = "cannot read the history again";
        return Done(FALSE);
    }
    tReport.lPoolBitsCleared = lInUseFree;
    bFailed = FALSE;
    // Each of the three kinds of fault alone calls for a rewrite; with none of them the history is
    // left as it is.
    if (vBad.empty() && lCorrupt == 0 && lInUseFree == 0) {
        TraceMessageInline(122, 0, eTraceLevelNormal, "No duplicate inode numbers or corrupt inode map objects detected.\n");
        return Done(FALSE);
    }
    bRewrite = TRUE;
    if (bCheckOnly) {
        return Done(FALSE);
    }
    WexHistoryMasterRecordS tOld{}, tNew{};
    if (!WriteRepairedHistory(oSource.Get(), pstrDestHistFile, vBad, &oMap, bDisableGenChanges, &tReport, &tOld,
                              &tNew)) {
        // The rewrite flag stays TRUE beside the failure: the faults were found, but the repaired
        // file could not be made.
        bFailed = TRUE;
        return Done(FALSE);
    }
    ValidateMasterRecords(tNew, tOld);
    CompareBadListWithInodeMap(vCorruptBases, oMap);
    return Done(TRUE);
}

BooleanT KtHistUtilValidateHistoryFile(BooleanT *pbRewriteRequired, const char *pstrSourceHistFile,
                                       const char *pstrDestHistFile, BooleanT bDisableGenChanges, BooleanT bCheckOnly)
{
    // Passes no pointer for the failure flag and none for the report, so FALSE does not tell a
    // failure from a history that was merely not rewritten. A caller that has to know uses
    // KtHistUtilCheckHistoryFile.
    return KtHistUtilCheckHistoryFile(pbRewriteRequired, nullptr, pstrSourceHistFile, pstrDestHistFile,
                                      bDisableGenChanges, bCheckOnly, nullptr);
}

// Puts a copy of the new file in place of the original, in an order that keeps the old history at
// every point: it is first copied to etc/oldhistory and synced there with its directory, and only
// then replaced. A failure of the copy returns before the original is touched. The new file itself
// stays where it is; removing it is up to the caller.
BooleanT KtHistUtilSwitchHistoryFiles(const char *pstrOriginalHistFile, const char *pstrNewHistFile)
{
    if (pstrOriginalHistFile == nullptr || pstrNewHistFile == nullptr) {
        TraceMessageInline(130, 0, eTraceLevelAlways, "Invalid source or dest file.");
        return FALSE;
    }
    if (!IsRegularFile(pstrOriginalHistFile)) {
        TraceMessageInline(131, 0, eTraceLevelAlways, "Original history file '%s' does not exist", pstrOriginalHistFile);
        return FALSE;
    }
    if (!IsRegularFile(pstrNewHistFile)) {
        TraceMessageInline(132, 0, eTraceLevelAlways, "New history file '%s' does not exist", pstrNewHistFile);
        return FALSE;
    }
    std::string strOriginal = pstrOriginalHistFile;
    size_t nSlash = strOriginal.rfind('/');
    std::string strLeaf = nSlash == std::string::npos ? strOriginal : strOriginal.substr(nSlash + 1);
    // The leaf becomes part of the copy's name, so a path that ends in a slash or in a dot entry
    // gives nothing to name the copy by.
    if (strLeaf.empty() || strLeaf == "." || strLeaf == "..") {
        TraceMessageInline(133, 0, eTraceLevelAlways, "Failed to get original history file name");
        return FALSE;
    }
    std::string strEtc = TakeText(PathHomeBuild("etc", nullptr));
    std::string strOld = strEtc + "/oldhistory";
    // The parent comes first because MakeDirectory makes one level. The test for an empty path
    // must precede both, or the directory would be looked for at the root of the file system.
    if (strEtc.empty() || !MakeDirectory(strEtc) || !MakeDirectory(strOld)) {
        TraceMessageInline(134, errno, eTraceLevelAlways, "Failed to create the directory %s", strOld.c_str());
        return FALSE;
    }
    std::string strCopy = strOld + "/" + strLeaf + "-COPY";
    struct stat tInfo;
    // Looks for the first free name: with "hist-COPY" and "hist-COPY1" present, the copy becomes
    // "hist-COPY2". lstat treats a dangling link as taken, too. Should the name appear between
    // this test and the copy, the O_EXCL in CopyFile makes the switch fail instead of overwriting
    // it.
    for (long lCounter = 1; lstat(strCopy.c_str(), &tInfo) == 0; lCounter++) {
        strCopy = strOld + "/" + strLeaf + "-COPY" + std::to_string(lCounter);
    }
    if (!CopyFile(strOriginal, strCopy) || !SyncDirectoryOf(strCopy)) {
        TraceMessageInline(135, errno, eTraceLevelAlways, "History file copy from '%s' to '%s' failed.",
                           strOriginal.c_str(), strCopy.c_str());
        return FALSE;
    }
    TraceMessageInline(136, 0, eTraceLevelNormal, "Old history file '%s' copied to '%s'.", strOriginal.c_str(),
                       strCopy.c_str());
    /* The new history goes in through a synced sibling and a rename: never half written in place. */
    kt::UniqueFd tNewHistory(open(pstrNewHistFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The writer gets the address of this variable as its cookie, so the variable and the open
    // descriptor both have to live until FileReplace has returned.
    int iNewHistory = tNewHistory.Get();
    FileReplaceT tReplace{};
    tReplace.lMode = 0600;
    tReplace.pfnWrite = CopyDescriptorInto;
    tReplace.pCookie = &iNewHistory;
    // The descriptor is tested first, so that FileReplace does not start when the new history
    // could not be opened.
    if (!tNewHistory || !FileReplace(strOriginal.c_str(), &tReplace)) {
        int iErrno = errno;
        TraceMessageInline(137, iErrno, eTraceLevelAlways, "New history file copy from '%s' to '%s' failed.",
                           pstrNewHistFile, strOriginal.c_str());
        return FALSE;
    }
    TraceMessageInline(138, 0, eTraceLevelNormal, "New history file '%s' copied to '%s'.", pstrNewHistFile,
                       strOriginal.c_str());
    return TRUE;
}

// Splits a history into its pages, its inode records and its master. The inode records are copied
// to a temporary record file which the caller then owns, and which is deleted when closed. The
// outputs are set only at the end, so on FALSE they are as the caller left them. Unlike
// KtHistUtilParseExistingHistory it does not insist on the master's place.
BooleanT KtHistUtilParseHistoryFile(KtHistUtilInodeMapT *poInodeMap, RecsO *poHistoryEntryRecs,
                                    WexHistoryMasterRecordS *ptMasterRecord, RecsO oExistingRecs)
{
    if (poInodeMap == nullptr || poHistoryEntryRecs == nullptr || ptMasterRecord == nullptr || oExistingRecs == nullptr) {
        TraceMessageInline(140, 0, eTraceLevelAlways, "Failed to initialize existing history file parsing structures\n");
        return FALSE;
    }
    RecsHolder oEntries;
    if (!CreateDupFile(RecsPath(oExistingRecs), &oEntries)) {
        TraceMessageInline(141, 0, eTraceLevelAlways, "Failed to open history entry records.\n");
        TraceMessageInline(142, 0, eTraceLevelAlways, "Failed to initialize existing history file parsing structures\n");
        return FALSE;
    }
    TraceMessageInline(143, 0, eTraceLevelVerbose, "Created existing history parsing structures");
    KtHistUtilInodeMapT oMap;
    WexHistoryMasterRecordS tMaster{};
    long lRecords = 0;
    if (RecsRewind(oExistingRecs) != RECS_RESULT_OK) {
        return FALSE;
    }
    for (;;) {
        void *pRecord = nullptr;
        long lResult = RecsRead(&pRecord, oExistingRecs);
        if (lResult == RECS_RESULT_END) {
            break;
        }
        // A failed read is given length 0, so RecordType answers 0 without touching pRecord, which
        // may not point at a record then.
        size_t n = lResult == RECS_RESULT_OK ? RecordLength(pRecord) : 0;
        long lType = RecordType(pRecord, n);
        if (lType == WEX_HISTORY_TYPE_MASTER) {
            // Cleared first, because the copy takes no more than the record holds: a shorter
            // record leaves the rest of the structure zero, and a longer one is cut at the
            // structure's known size.
            tMaster = WexHistoryMasterRecordS{};
            memcpy(&tMaster, pRecord, std::min<size_t>(n, WEX_HISTORY_MASTER_SIZE));
        } else if (lType == WEX_HISTORY_TYPE_INODE_MAP) {
            WexHistoryInodeMapRecordS tPage;
            // A page that does not decode is left out without an error. If two pages have the same
            // base the later one replaces the earlier, whereas KtHistUtilParseExistingHistory
            // keeps the first.
            if (WexHistoryInodeMapDecode(pRecord, n, &tPage)) {
                oMap[tPage.lBase] = tPage;
            }
        } else if (lType >= WEX_HISTORY_TYPE_INODE_V1 && lType <= WEX_HISTORY_TYPE_INODE_V4 &&
                   WexHistoryRecordCheck(pRecord, n) == lType) {
            if (RecsWrite(oEntries.Get(), pRecord) != RECS_RESULT_OK) {
                TraceMessageInline(144, 0, eTraceLevelAlways, "Failed to write history record");
                return FALSE;
            }
            lRecords++;
        } else {
            TraceMessageInline(145, lType, eTraceLevelAlways,
                               "Got unexpected record type building inode map. History file is corrupt.\n");
            return FALSE;
        }
    }
    // The writes leave the record file at its end; the caller receives it ready to be read from
    // the first record.
    if (RecsRewind(oEntries.Get()) != RECS_RESULT_OK) {
        return FALSE;
    }
    TraceMessageInline(146, 0, eTraceLevelNormal, "Have %ld history records", lRecords);
    *poInodeMap = std::move(oMap);
    *ptMasterRecord = tMaster;
    *poHistoryEntryRecs = oEntries.Release();
    return TRUE;
}

// Marks a number as free by setting its bit, the inverse of what UpdateAndCheckInodeMapEntry does.
// It returns 1 in every case, even when the map is null or the number has no place in the pool, so
// the result does not tell whether the number was added.
long KtHistUtilReturnInodeNumberToPool(KtHistUtilInodeMapT *poInodeMap, uint32_t ulInode)
{
    long lPage = 0, lByte = 0, lBit = 0;
    if (poInodeMap == nullptr || !WexHistoryPoolBit(ulInode, &lPage, &lByte, &lBit)) {
        return 1;
    }
    auto [it, bNew] = poInodeMap->try_emplace(lPage);
    WexHistoryInodeMapRecordS &tPage = it->second;
    // try_emplace leaves an existing page alone, so only a page made just now gets its type and
    // base. Its length is set further down, once the highest bit is known.
    if (bNew) {
        tPage = WexHistoryInodeMapRecordS{};
        tPage.lType = WEX_HISTORY_TYPE_INODE_MAP;
        tPage.lBase = static_cast<int32_t>(lPage);
    }
    tPage.atBits[lByte] = static_cast<uint8_t>(tPage.atBits[lByte] | (1U << lBit));
    // One more than the position of the highest bit ever set, so byte 3, bit 5 gives 3 * 8 + 5 + 1
    // = 30, and 0 is left to mean an empty page. It only grows here, and the record's length is
    // computed from it, so it has to be raised first.
    long lMaxBit = lByte * 8 + lBit + 1;
    if (lMaxBit > tPage.lMaxBit) {
        tPage.lMaxBit = static_cast<int32_t>(lMaxBit);
    }
    tPage.lLength = static_cast<int32_t>(WexHistoryInodeMapLength(tPage.lMaxBit));
    return 1;
}

BooleanT KtHistUtilWriteInodeMap(const WexHistoryInodeMapRecordS *ptEntry, RecsO oRecs)
{
    if (oRecs == nullptr) {
        TraceMessageInline(150, 0, eTraceLevelAlways, "Invalid new history file record");
        return FALSE;
    }
    if (ptEntry == nullptr) {
        TraceMessageInline(151, 0, eTraceLevelAlways, "Invalid inode map object in KtHistUtilWriteInodeMap");
        return FALSE;
    }
    // An empty page is a success without a record. A caller that counts the pages in the file has
    // to leave such a page out itself, as WriteRepairedHistory does.
    if (ptEntry->lMaxBit == 0) {
        return TRUE;
    }
    std::vector<uint8_t> vImage;
    if (!WexHistoryInodeMapEncode(*ptEntry, &vImage)) {
        TraceMessageInline(152, 0, eTraceLevelAlways, "Invalid inode map object in KtHistUtilWriteInodeMap");
        return FALSE;
    }
    return RecsWrite(oRecs, vImage.data()) == RECS_RESULT_OK ? TRUE : FALSE;
}

BooleanT KtHistUtilRewriteInodeMap(const WexHistoryInodeMapRecordS *ptEntry, RecsO *poRecs)
{
    if (ptEntry == nullptr) {
        TraceMessageInline(153, 0, eTraceLevelAlways, "Invalid inode map object in KtHistUtilRewriteInodeMap");
        return FALSE;
    }
    // A null poRecs is passed on as a null record file, which KtHistUtilWriteInodeMap turns down
    // with its own message.
    return KtHistUtilWriteInodeMap(ptEntry, poRecs != nullptr ? *poRecs : nullptr);
}

// Opens etc/<name>_<seconds>.log below the home for appending. The name must be a plain leaf: a
// slash is refused so that the file cannot land in another directory. Two calls with one name in
// the same second open the same file. On success the caller owns the stream and has to close it.
BooleanT KtHistUtilSetupLogFile(FILE **ppLogFile, const char *pstrLogFileName)
{
    if (ppLogFile == nullptr || pstrLogFileName == nullptr || *pstrLogFileName == '\0' ||
        strchr(pstrLogFileName, '/') != nullptr) {
        TraceMessageInline(160, 0, eTraceLevelAlways, "Invalid log file name");
        return FALSE;
    }
    std::string strEtc = TakeText(PathHomeBuild("etc", nullptr));
    std::string strPath = strEtc + "/" + pstrLogFileName + "_" + std::to_string(static_cast<long>(time(nullptr))) + ".log";
    // An empty home path gives no descriptor at all; otherwise the path would begin at the root.
    // O_NOFOLLOW refuses a symbolic link under the log's name.
    int iFd = strEtc.empty() ? -1
                             : open(strPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *pFile = iFd >= 0 ? fdopen(iFd, "a+") : nullptr;
    if (pFile == nullptr) {
        // fdopen takes the descriptor over only when it succeeds, so after its failure the
        // descriptor has to be closed here.
        if (iFd >= 0) {
            close(iFd);
        }
        TraceMessageInline(161, errno, eTraceLevelAlways, "Failed to open log file %s", strPath.c_str());
        return FALSE;
    }
    TraceMessageInline(162, 0, eTraceLevelNormal, "Log file %s opened", strPath.c_str());
    *ppLogFile = pFile;
    return TRUE;
}

void KtHistUtilDisplayHistoryInode(const void *ptHistRec)
{
    // Guards the formatting below, which is meant for inode records only; any other record is
    // traced as an error and the caller goes on.
    if (!WexIsHistoryInode(ptHistRec)) {
        TraceMessageInline(170, 0, eTraceLevelNormal,
                           "ERROR - unexpected history record type found when displaying duplicate inodes.\n");
        return;
    }
    // The line is built before the trace call could drop it, so the level is asked first. This
    // matters because the function runs for every inode record of a history.
    if (TraceWouldTrace(eTraceLevelHiVerbose)) {
        TraceMessageInline(171, 0, eTraceLevelHiVerbose, "%s", WexHistoryRecordLine(ptHistRec, FALSE).c_str());
    }
}

void KtHistUtilDisplayDuplicates(const KtHistUtilBadListT &oBadInodeList)
{
    TraceMessageInline(172, 0, eTraceLevelNormal, "Duplicate Inode list");
    TraceMessageInline(173, 0, eTraceLevelNormal, "Inode Number  Max Gen  Stream ");
    for (const WexDupInodeGenRecT &t : oBadInodeList) {
        // The widths 12, 9 and 8 match the heading above, where "Inode Number", "  Max Gen" and "
        // Stream" take the same number of columns.
        TraceMessageInline(174, 0, eTraceLevelNormal, "%12lu%9lu%8s", static_cast<unsigned long>(t.ulInode),
                           static_cast<unsigned long>(t.ulGeneration), TraceBoolText(t.bStreamInode != FALSE));
    }
}

// Orders history records so that the entries of one directory lie together, sorted by name. The
// parent's generation comes before the name because the same inode number under another generation
// is a different directory.
int KtHistUtilCompareInodesByParentInodeAndName(void *, const void *pRecord1, const void *pRecord2)
{
    if (int i = Order(WexHistoryParentInode(pRecord1), WexHistoryParentInode(pRecord2))) {
        return i;
    }
    if (int i = Order(WexHistoryParentGeneration(pRecord1), WexHistoryParentGeneration(pRecord2))) {
        return i;
    }
    const char *pstr1 = WexHistoryInodeName(pRecord1);
    const char *pstr2 = WexHistoryInodeName(pRecord2);
    // Names are compared byte by byte, so upper and lower case differ, and a missing name sorts
    // like an empty one. The result is reduced to -1, 0 or 1, since strcmp promises only the sign.
    int i = strcmp(pstr1 != nullptr ? pstr1 : "", pstr2 != nullptr ? pstr2 : "");
    return i < 0 ? -1 : i > 0 ? 1 : 0;
}

// Sorts by number for KtHistUtilProcessDupInodes. Equal numbers follow in the order of their place
// in the history, which makes the order of the groups' records, and so that of the bad list,
// repeatable.
int KtHistUtilCompareInodes(void *, const void *pRecord1, const void *pRecord2)
{
    WexDupInodeRecordT t1, t2;
    // Records that cannot be decoded compare as equal, so they may end up anywhere. That does not
    // mislead the walk, which decodes each record again and gives up at the first one that fails.
    if (!DecodePair(pRecord1, pRecord2, &t1, &t2)) {
        return 0;
    }
    if (int i = Order(t1.ulInode, t2.ulInode)) {
        return i;
    }
    return Order(t1.llRecsPosition, t2.llRecsPosition);
}

int KtHistUtilCompareFileIndex(void *, const void *pRecord1, const void *pRecord2)
{
    WexDupInodeRecordT t1, t2;
    if (!DecodePair(pRecord1, pRecord2, &t1, &t2)) {
        return 0;
    }
    if (int i = Order(t1.ullFileIndex, t2.ullFileIndex)) {
        return i;
    }
    // The kind must come before the position. The entity 40 and its stream 41 share one file
    // index; mixed in one group, their different numbers would make every file with a stream look
    // like a duplicate. Entities sort first, as false comes before true.
    if (int i = Order(t1.bStreamInode != FALSE, t2.bStreamInode != FALSE)) {
        return i;
    }
    return Order(t1.llRecsPosition, t2.llRecsPosition);
}
