/*
 * wexinodes.cpp - relationship inode numbers and change detection (see
 * wexinodes.h).
 */
#include "wexinodes.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "cfg.h"
#include "coding.h"
#include "ktrelrec.h"
#include "list.h"
#include "map.h"
#include "mem.h"
#include "procapi.h"
#include "recs.h"
#include "trace.h"
#include "wexbackupsteps.h"
#include "wexblockinc.h"
#include "wexhistutil.h"
#include "wexrecwrite.h"
#include "wexserver.h"
#include "wexsortorders.h"

// Gives scanned entities a relationship inode number and a state by merging the inode file with
// the old history, both sorted by file index. WexBackupComputeInodes drives the merge: an entity
// found in the history keeps its numbers, an unknown one gets new numbers or waits for name
// matching, and history records left over are freed or set aside. Freed numbers go to a pool of
// bitmap pages in the scan state, from which WexBackupGetInode serves updates first. The hard-link
// map there gives all names of a file one decision. WexBackupFixupParents must run afterwards, as
// it reads the directory map written by the merge.
KT_TRACE_MODULE("WEXINOD")

namespace {

/* Catalogue code of a root that is no longer the history's root. */
constexpr long kRootChangedCode = 3009;
constexpr const char *kRootChangedText = "Root Inode has changed, Enable 'FixRootInodeChanges' flag";


/* ---- map callbacks ---- */

long PageLocate(const void *oNew, const void *oEntry)
{
    // Orders the pages by base. PageFind has to give the same order, as it searches among the
    // entries placed with this one.
    long a = static_cast<const WexHistoryInodeMapRecordS *>(oNew)->lBase;
    long b = static_cast<const WexHistoryInodeMapRecordS *>(oEntry)->lBase;
    return a < b ? -1 : a > b ? 1 : 0;
}

// The key is read as a long, so a caller must not pass the address of the 32-bit lBase field
// itself.
long PageFind(const void *pKey, const void *oEntry)
{
    long a = *static_cast<const long *>(pKey);
    long b = static_cast<const WexHistoryInodeMapRecordS *>(oEntry)->lBase;
    return a < b ? -1 : a > b ? 1 : 0;
}

long LinkLocate(const void *oNew, const void *oEntry)
{
    uint64_t a = static_cast<const WexBackupLinkEntryS *>(oNew)->ullFileIndex;
    uint64_t b = static_cast<const WexBackupLinkEntryS *>(oEntry)->ullFileIndex;
    // Compared rather than subtracted: in unsigned arithmetic 5 - 7 wraps to a huge positive value
    // and would give the wrong order.
    return a < b ? -1 : a > b ? 1 : 0;
}

long LinkFind(const void *pKey, const void *oEntry)
{
    uint64_t a = *static_cast<const uint64_t *>(pKey);
    uint64_t b = static_cast<const WexBackupLinkEntryS *>(oEntry)->ullFileIndex;
    return a < b ? -1 : a > b ? 1 : 0;
}

// Accepts whichever entry it is offered, which turns a map search into "give me the first page".
BooleanT FirstEntry(void *, void *) { return TRUE; }

// Collects borrowed pointers without taking a reference, so the list is good only while the pages
// stay in the map.
BooleanT CollectPage(void *oEntry, void *pArgument)
{
    static_cast<std::vector<const WexHistoryInodeMapRecordS *> *>(pArgument)->push_back(
        static_cast<const WexHistoryInodeMapRecordS *>(oEntry));
    return TRUE;
}

KtHulmTransferStatsExtS *Stats(WexBackupContextO oContext) { return oContext->tReport.oXferStatsExt; }

// A baseline does not count here, and neither does a transfer without extended statistics.
void CountFileToSend(WexBackupContextO oContext)
{
    if (oContext->lType != WEX_TRANSFER_BASELINE && oContext->tReport.oXferStatsExt != nullptr) {
        ++Stats(oContext)->ullTotalXferFiles;
    }
}

bool IsDirectory(uint32_t ulMode) { return (ulMode & WEX_MODE_TYPE_MASK) == WEX_MODE_DIRECTORY; }
// These are the Unix file types, compared after the permission bits have been masked off.
bool IsRegular(uint32_t ulMode) { return (ulMode & WEX_MODE_TYPE_MASK) == 0x8000; }
bool IsSymlink(uint32_t ulMode) { return (ulMode & WEX_MODE_TYPE_MASK) == 0xA000; }

/* ---- the old history ---- */

uint64_t HistoryFileIndex(const void *p)
{
    return WexHistoryFileIndex(p);
}

/* Reads the next record; one that is not a type-6 inode record reads as damaged. */
long ReadHistory(RecsO oHistory, void **ppRecord)
{
    long lResult = RecsRead(ppRecord, oHistory);
    // The record is looked at only after a good read. Turning a wrong type into a damaged result
    // lets callers catch it with the same test as a read error.
    if (lResult == RECS_RESULT_OK &&
        WexHistoryRecordCheck(*ppRecord, WexHistoryRecordLength(*ppRecord)) != WEX_HISTORY_TYPE_INODE_V4) {
        lResult = RECS_RESULT_DAMAGED;
    }
    return lResult;
}

bool DecodeHistory(const void *p, WexHistoryInodeRecordV4S *pt)
{
    return WexHistoryInodeDecode(p, WexHistoryRecordLength(p), pt);
}

/* Frees (or, with hybrid inodes, sets aside for name matching) every history record up to the bound. */
BooleanT DeleteOrMove(long *peResult, void **ppRecord, WexBackupContextO oContext, uint64_t ullBound)
{
    // Both ways leave the cursor on the first record beyond the bound. If no set-aside function is
    // installed, the records are freed even with hybrid inodes on.
    const WexBackupScanS &tScan = oContext->tScan;
    return tScan.bHybridInodes && tScan.pfnSetAside != nullptr
               ? tScan.pfnSetAside(peResult, ppRecord, oContext, ullBound)
               : WexBackupDeleteHistoryInodes(peResult, ppRecord, oContext, ullBound);
}

// Allocates the block on first use and zeroes it, so that lCount starts at 0. A block that is too
// small is replaced, and what it held is dropped. Null means that the allocation failed.
WexDeleteFileRecordS *DeletedBlock(WexBackupContextO oContext)
{
    if (oContext->tScan.tDeleted.pData == nullptr || oContext->tScan.tDeleted.lSize < WEX_DELETE_LENGTH) {
        if (oContext->tScan.tDeleted.pData != nullptr) {
            MemFreeInternal(&oContext->tScan.tDeleted.pData);
        }
        oContext->tScan.tDeleted.pData = MemAllocateFromPool(WEX_DELETE_LENGTH, MemGetDefaultPoolId());
        if (oContext->tScan.tDeleted.pData == nullptr) {
            oContext->tScan.tDeleted.lSize = 0;
            return nullptr;
        }
        oContext->tScan.tDeleted.lSize = WEX_DELETE_LENGTH;
        memset(oContext->tScan.tDeleted.pData, 0, WEX_DELETE_LENGTH);
    }
    return static_cast<WexDeleteFileRecordS *>(oContext->tScan.tDeleted.pData);
}

/* The record files change detection keeps open while it runs. */
struct Files {
    WexBackupContextO oContext;
    // Set only at the very end of a successful run. The hybrid history, directory map and deleted
    // files then stay open for the steps that read them; otherwise they are closed here.
    bool bDone = false;
    ~Files()
    {
        if (!bDone) {
            RecsClose(reinterpret_cast<RecsO *>(&oContext->tRecords.oRecsHybridHistory));
            RecsClose(reinterpret_cast<RecsO *>(&oContext->tRecords.oRecsDirectoryMap));
            RecsClose(reinterpret_cast<RecsO *>(&oContext->tRecords.oRecsDeleted));
        }
        RecsClose(reinterpret_cast<RecsO *>(&oContext->tRecords.oRecsNewInodes));
    }
};

// Prefers the path given for the new inodes, then one built from the index path, then a temporary
// file. An index path of "/a/idx" gives "/a/idx-inodesfixup". Both the merge and the parent pass
// write through this file and then reopen it as the inode file.
BooleanT OpenNewInodes(WexBackupContextO oContext)
{
    std::string strPath = oContext->tRecords.pstrNewInodePath != nullptr ? oContext->tRecords.pstrNewInodePath
                          : oContext->pstrIndexPath != nullptr ? std::string(oContext->pstrIndexPath) + "-inodesfixup"
                                                               : std::string();
    if (strPath.empty()) {
        char *pstrPath = nullptr;
        RecsO oRecs = nullptr;
        BooleanT bOk = WexBackupOpenTemporary(&oRecs, &pstrPath);
        MemFree(pstrPath);
        // The handle is stored before the result is known to be good, so the caller's cleanup
        // finds whatever was opened.
        oContext->tRecords.oRecsNewInodes = oRecs;
        return bOk;
    }
    RecsO oRecs = nullptr;
    BooleanT bOk = WexRecsOpen(&oRecs, strPath.c_str(), FALSE, TRUE);
    oContext->tRecords.oRecsNewInodes = oRecs;
    return bOk;
}

// The path is released at once because only the handle is used afterwards. The field is set on
// failure too, which leaves the closing to the owner of the record files.
BooleanT OpenTemporaryInto(RecsO *poField)
{
    char *pstrPath = nullptr;
    RecsO oRecs = nullptr;
    BooleanT bOk = WexBackupOpenTemporary(&oRecs, &pstrPath);
    MemFree(pstrPath);
    *poField = oRecs;
    return bOk;
}

// A record that cannot be encoded is reported in the same way as one that cannot be written.
BooleanT WriteInode(WexBackupContextO oContext, RecsO oRecs, const WexInodeRecordS &tInode, const char *pstrFailure)
{
    std::vector<uint8_t> vImage;
    if (!WexInodeRecordEncode(tInode, &vImage) || RecsWrite(oRecs, vImage.data()) != RECS_RESULT_OK) {
        return WexBackupFail(oContext, pstrFailure, WEX_RECORDS_WRITE_ERROR, pstrFailure);
    }
    return TRUE;
}

/* One inode record read and decoded; the result of the read. */
long ReadInode(RecsO oRecs, WexInodeRecordS *ptInode)
{
    void *pRecord = nullptr;
    long lResult = RecsRead(&pRecord, oRecs);
    // The first four bytes, little-endian, are passed to the decoder as the record's length.
    if (lResult == RECS_RESULT_OK && !WexInodeRecordDecode(pRecord, kt::GetLe32(pRecord), ptInode)) {
        lResult = RECS_RESULT_DAMAGED;
    }
    return lResult;
}

/* An object map and a list of one class, holding the same entries; each made when missing. */
BooleanT MapAndList(ObjMapO *poMap, ListO *poList, long lMagic, long lGrow, ObjMapLocateFnT fnLocate,
                    ObjMapFindFnT fnFind)
{
    // Only what is missing is made, so the call can be repeated, and a later call completes the
    // pair if the list could not be made the first time.
    if (*poMap == nullptr) {
        ObjMapO oMap = nullptr;
        if (!ObjMapCreate(&oMap, lMagic, lGrow, fnLocate, fnFind, nullptr)) {
            return FALSE;
        }
        *poMap = oMap;
    }
    if (*poList == nullptr) {
        *poList = ListNewFromPool(lMagic, MemGetDefaultPoolId());
    }
    return *poList != nullptr ? TRUE : FALSE;
}

} // namespace

/* ---- the hard-link map ---- */

BooleanT WexBackupLinkMapCreate(WexBackupScanS *ptScan)
{
    return MapAndList(&ptScan->oLinkMap, &ptScan->oLinkList, WEX_LINK_ENTRY_MAGIC, 64, LinkLocate, LinkFind);
}

// Returns a borrowed pointer that lasts as long as the entry stays in the map; the caller must not
// release it. Null also covers a scan that has no link map.
WexBackupLinkEntryO WexBackupFindLinkEntry(const WexBackupScanS *ptScan, uint64_t ullFileIndex)
{
    void *oEntry = nullptr;
    if (ptScan->oLinkMap == nullptr || !ObjMapFind(&oEntry, ptScan->oLinkMap, &ullFileIndex)) {
        return nullptr;
    }
    auto oKept = static_cast<WexBackupLinkEntryO>(oEntry);
    ObjRelease(oEntry); /* the map keeps its reference */
    return oKept;
}

BooleanT WexBackupAddLinkEntry(WexBackupScanS *ptScan, const WexInodeRecordS &tInode)
{
    if (!WexBackupLinkMapCreate(ptScan)) {
        return FALSE;
    }
    // A file index that is already there counts as success, and the first entry keeps its values.
    if (WexBackupFindLinkEntry(ptScan, tInode.ullFileIndex) != nullptr) {
        return TRUE;
    }
    auto *oEntry = ObjNew(WexBackupLinkEntryS, WEX_LINK_ENTRY_MAGIC, WEX_LINK_ENTRY_DESCRIPTOR, nullptr,
                          MemGetDefaultPoolId());
    if (oEntry == nullptr) {
        return FALSE;
    }
    oEntry->ullFileIndex = tInode.ullFileIndex;
    oEntry->ulInode = tInode.ulInode;
    oEntry->ulGeneration = tInode.ulGeneration;
    oEntry->ulEaInode = tInode.ulEaInode;
    oEntry->ulEaGeneration = tInode.ulEaGeneration;
    // The map and the list are to hold the same entries, so both inserts have to succeed. The
    // local reference is given up in either case.
    BooleanT bOk = ObjMapInsert(ptScan->oLinkMap, oEntry) && ListAddLastItem(ptScan->oLinkList, oEntry);
    ObjRelease(oEntry);
    return bOk;
}

/* ---- the pool ---- */

BooleanT WexBackupInodeMapCreate(WexBackupScanS *ptScan)
{
    return MapAndList(&ptScan->oInodeMap, &ptScan->oInodeMapList, WEX_HISTORY_INODE_MAP_MAGIC, 16, PageLocate,
                      PageFind);
}

namespace {

// Makes a page for lBase and enters it in both the map and the list. The returned pointer is
// borrowed from them, and it is null if either insert failed. lMaxBit is left to the caller, who
// must raise it when setting bits.
WexHistoryInodeMapRecordS *NewPage(WexBackupScanS *ptScan, long lBase)
{
    if (!WexBackupInodeMapCreate(ptScan)) {
        return nullptr;
    }
    auto *oPage = ObjNew(WexHistoryInodeMapRecordS, WEX_HISTORY_INODE_MAP_MAGIC, WEX_HISTORY_INODE_MAP_DESCRIPTOR,
                         nullptr, MemGetDefaultPoolId());
    if (oPage == nullptr) {
        return nullptr;
    }
    oPage->lLength = WEX_HISTORY_MAP_MAX_SIZE;
    oPage->lType = WEX_HISTORY_TYPE_INODE_MAP;
    oPage->lBase = static_cast<int32_t>(lBase);
    BooleanT bOk = ObjMapInsert(ptScan->oInodeMap, oPage) && ListAddLastItem(ptScan->oInodeMapList, oPage);
    WexHistoryInodeMapRecordS *oKept = oPage;
    ObjRelease(oPage); /* the map and the list keep theirs */
    return bOk ? oKept : nullptr;
}

/* Removes an empty page from the map and the list; a failure leaves the pool inconsistent and ends the process. */
void RemovePage(WexBackupScanS *ptScan, WexHistoryInodeMapRecordS *oPage)
{
    ListNodeO oNode = nullptr;
    // The page is still needed for the list search after the map has let go of it, so an extra
    // reference keeps it alive until both are done.
    ObjIncRefCount(oPage);
    bool bOk = ObjMapRemove(ptScan->oInodeMap, oPage) && ListFindNode(&oNode, ptScan->oInodeMapList, oPage) &&
               ListRemoveItem(oNode);
    ObjRelease(oPage);
    if (!bOk) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Fatal internal error, failed to delete inode map entry");
        ProcCleanup(1);
    }
}

} // namespace

// Adds a page with its bits already filled. A base that is already in the pool is refused rather
// than merged, so two pages cannot cover the same numbers.
BooleanT WexBackupInodeMapInsertPage(WexBackupScanS *ptScan, const WexHistoryInodeMapRecordS &tPage)
{
    // Copied into a long because PageFind reads its key as one.
    long lBase = tPage.lBase;
    if (ptScan->oInodeMap != nullptr && ObjMapFind(nullptr, ptScan->oInodeMap, &lBase)) {
        return FALSE;
    }
    WexHistoryInodeMapRecordS *oPage = NewPage(ptScan, lBase);
    if (oPage == nullptr) {
        return FALSE;
    }
    oPage->lMaxBit = tPage.lMaxBit;
    memcpy(oPage->atBits, tPage.atBits, sizeof oPage->atBits);
    return TRUE;
}

// The pages are not copied. Handing out numbers can remove an emptied page, so the result must not
// be kept across calls to WexBackupGetInode.
std::vector<const WexHistoryInodeMapRecordS *> WexBackupInodeMapPages(const WexBackupScanS *ptScan)
{
    std::vector<const WexHistoryInodeMapRecordS *> a;
    if (ptScan->oInodeMap != nullptr) {
        ObjMapWalk(ptScan->oInodeMap, CollectPage, &a);
    }
    return a;
}

// Hands out one number with the current generation; a pair of zeros means that none was assigned.
// An update uses up the pool before it touches the counter, while a baseline goes straight to the
// counter. With bCheckPhase set, an update gets nothing before the output phase.
void WexBackupGetInode(WexBackupScanS *ptScan, long lType, long lPhase, uint32_t *pulInode, uint32_t *pulGeneration,
                       BooleanT bCheckPhase)
{
    *pulInode = 0;
    *pulGeneration = 0;
    if (lType != WEX_TRANSFER_BASELINE) {
        if (bCheckPhase && lPhase < WEX_PHASE_OUTPUT) {
            TraceMessageInline(2, 0, eTraceLevelHiVerbose,
                               "Skipping inode number assignment. CheckPhase =%d; Phase = %ld. Returned Inode=0, "
                               "Generation=0",
                               static_cast<int>(bCheckPhase), lPhase);
            return;
        }
        void *oFirst = nullptr;
        while (ptScan->oInodeMap != nullptr && ObjMapSearch(&oFirst, ptScan->oInodeMap, FirstEntry, nullptr)) {
            auto *oPage = static_cast<WexHistoryInodeMapRecordS *>(oFirst);
            // Only the extra reference from the search is dropped; the page lives on in the map
            // and may still be changed.
            ObjRelease(oFirst);
            // Rounds up to whole bytes: with lMaxBit 20 the bytes 0 to 2 are scanned. Bits beyond
            // lMaxBit would not be found.
            long lBytes = (oPage->lMaxBit + 7) / 8;
            for (long i = 0; i < lBytes; ++i) {
                uint8_t b = oPage->atBits[i];
                if (b == 0) {
                    continue;
                }
                // Picks the lowest free bit; the zero test above is needed because the builtin is
                // undefined for 0. For base 0, byte 2 and value 0x08 the bit is 3, which gives
                // number (16 | 3) + 1 = 20. Base 1 with byte 0 and bit 0 gives 32769.
                long lBit = __builtin_ctz(b);
                // Cleared at once so that the number is not handed out twice.
                oPage->atBits[i] = static_cast<uint8_t>(b & ~(1U << lBit));
                *pulInode = static_cast<uint32_t>(((static_cast<uint32_t>(oPage->lBase) << 15) | (i << 3) | lBit) + 1);
                *pulGeneration = ptScan->ulGeneration;
                return;
            }
            // No bit was left in this page. It has to go, or the next search would offer the same
            // page again.
            RemovePage(ptScan, oPage);
        }
    }
    // The counter stops here to keep clear of the numbers reserved for Korb files. The caller gets
    // zeros.
    if (ptScan->ulInode > WEX_HIGHEST_INODE) {
        TraceMessageInline(3, 0, eTraceLevelAlways,
                           "Skipping inode assignment, next inode values will clash with Korb file inodes, %lu",
                           static_cast<unsigned long>(ptScan->ulInode));
        return;
    }
    *pulInode = ptScan->ulInode++;
    *pulGeneration = ptScan->ulGeneration;
}

namespace {
BooleanT AddDeleted(WexBackupContextO oContext, uint32_t ulInode, uint32_t ulGeneration);
} // namespace

// Puts a number back into the pool and, if asked, on the list of deleted numbers. The cases that
// do not concern the pool return TRUE without any effect, so callers need not filter. An
// allocation failure is reported through WexBackupFail.
BooleanT WexBackupInodeMapAdd(WexBackupContextO oContext, uint32_t ulInode, uint32_t ulGeneration,
                              BooleanT bAddToDeleted)
{
    long lPage, lByte, lBit;
    if (ulInode >= WEX_KORB_FILE_INODE) {
        TraceMessageInline(4, 0, eTraceLevelNormal, "This is Korb file related inode, dont process it (%lu)",
                           static_cast<unsigned long>(ulInode));
        return TRUE;
    }
    // Zero is no number, and the compare and checker transfers leave the pool alone. The position
    // must be the inverse of what WexBackupGetInode computes: 20 has to land in page 0, byte 2,
    // bit 3.
    if (ulInode == 0 || oContext->lType == WEX_TRANSFER_COMPARE || oContext->lType == WEX_TRANSFER_CHECKER ||
        !WexHistoryPoolBit(ulInode, &lPage, &lByte, &lBit)) {
        return TRUE;
    }
    WexHistoryInodeMapRecordS *oPage = nullptr;
    void *oFound = nullptr;
    if (oContext->tScan.oInodeMap != nullptr && ObjMapFind(&oFound, oContext->tScan.oInodeMap, &lPage)) {
        oPage = static_cast<WexHistoryInodeMapRecordS *>(oFound);
        ObjRelease(oFound); /* the map keeps its reference */
    } else {
        oPage = NewPage(&oContext->tScan, lPage);
    }
    if (oPage == nullptr) {
        return WexBackupFail(oContext, "Failed to add inode map entry", 0, nullptr);
    }
    // Adding a number that is already free changes nothing here, though it would still be reported
    // deleted again below.
    oPage->atBits[lByte] = static_cast<uint8_t>(oPage->atBits[lByte] | (1U << lBit));
    // Keeps the scan's generation above that of each number added, so a reused number differs from
    // its old pair. With the scan at 5, a freed generation 7 moves it to 8.
    if (ulGeneration >= oContext->tScan.ulGeneration) {
        oContext->tScan.ulGeneration = ulGeneration + 1;
    }
    long lOffset = lByte * 8 + lBit;
    if (lOffset >= oPage->lMaxBit) {
        // lMaxBit is one more than the highest offset set: byte 2, bit 3 is offset 19 and gives
        // 20. It does not shrink when bits are taken out.
        oPage->lMaxBit = static_cast<int32_t>(lOffset + 1);
    }
    return bAddToDeleted ? AddDeleted(oContext, ulInode, ulGeneration) : TRUE;
}

namespace {

/* Numbers freed in this update from records that a repair renumbered; cleared when change detection starts. */
std::set<uint32_t> gsetRepairedNumbers;
// Kept apart from the numbers because one number can turn up with several generations, each of
// which has to be reported.
std::set<std::pair<uint32_t, uint32_t>> gsetRepairedPairs;

} // namespace

// Frees a number found in a history record. Numbers from ordinary records go straight to the pool.
// For repaired ones, 50/3 is freed and reported, a second 50/3 does nothing, and a later 50/4 is
// reported but not freed again.
BooleanT WexBackupFreeHistoryNumber(WexBackupContextO oContext, uint64_t ullFileIndex, uint32_t ulInode,
                                    uint32_t ulGeneration)
{
    if (ulInode == 0 || ulInode >= WEX_KORB_FILE_INODE || !KtHistUtilRepairedFileIndex(ullFileIndex) ||
        oContext->lType == WEX_TRANSFER_COMPARE || oContext->lType == WEX_TRANSFER_CHECKER) {
        return WexBackupInodeMapAdd(oContext, ulInode, ulGeneration, TRUE);
    }
    /*
     * A repaired history carries its bad number in two records or more.  The number goes back to the pool
     * once: freeing it again after it was handed out anew in between would put a number in use into the
     * pool.  Each pair is reported deleted once.
     */
    if (!gsetRepairedPairs.insert({ulInode, ulGeneration}).second) {
        return TRUE;
    }
    if (gsetRepairedNumbers.insert(ulInode).second) {
        return WexBackupInodeMapAdd(oContext, ulInode, ulGeneration, TRUE);
    }
    TraceMessageInline(21, 0, eTraceLevelNormal, "Repaired inode %lu generation %lu reported deleted, already freed",
                       static_cast<unsigned long>(ulInode), static_cast<unsigned long>(ulGeneration));
    // Goes around the pool on purpose: the number may already belong to a new entity by now.
    return AddDeleted(oContext, ulInode, ulGeneration);
}

namespace {

/* Appends a pair to the numbers reported deleted, writing the block out when it is full. */
BooleanT AddDeleted(WexBackupContextO oContext, uint32_t ulInode, uint32_t ulGeneration)
{
    WexDeleteFileRecordS *ptBlock = DeletedBlock(oContext);
    if (ptBlock == nullptr) {
        return WexBackupFail(oContext, "Failed to allocate the deleted-inode block", 0, nullptr);
    }
    ptBlock->lLength = WEX_DELETE_LENGTH;
    // lCount is below the limit at this point because a full block is written out and cleared as
    // soon as its last entry is filled. A partly filled block stays in tScan.tDeleted.
    ptBlock->atEntries[ptBlock->lCount].tInode = ulInode;
    ptBlock->atEntries[ptBlock->lCount].tGeneration = ulGeneration;
    if (++ptBlock->lCount == WEX_DELETE_MAX_ENTRIES) {
        std::vector<uint8_t> vImage;
        bool bEncoded = WexDeleteFileRecordEncode(*ptBlock, &vImage);
        // The image has been encoded, so the block can be emptied before the write. lCount is then
        // back at 0 even if the write fails, and the next entry stays within the array.
        memset(ptBlock, 0, WEX_DELETE_LENGTH);
        if (!bEncoded || oContext->tRecords.oRecsDeleted == nullptr ||
            RecsWrite(oContext->tRecords.oRecsDeleted, vImage.data()) != RECS_RESULT_OK) {
            return WexBackupFail(oContext, "Failed to write deleted files record", WEX_RECORDS_WRITE_ERROR,
                                 "Failed to write deleted files record");
        }
    }
    return TRUE;
}

} // namespace

// Draws a number for a new entity, except that the names of a hard-linked file share the one kept
// in their link entry. The first name draws it and the others copy it.
void WexBackupComputeNewInode(WexBackupContextO oContext, WexInodeRecordS *ptInode)
{
    WexBackupLinkEntryO oLink = WexBackupFindLinkEntry(&oContext->tScan, ptInode->ullFileIndex);
    // A link entry with number 0 has not been given one yet, so this name must draw it.
    if (oLink != nullptr && oLink->ulInode != 0) {
        ptInode->ulInode = oLink->ulInode;
        ptInode->ulGeneration = oLink->ulGeneration;
        ptInode->ulEaInode = oLink->ulEaInode;
        ptInode->ulEaGeneration = oLink->ulEaGeneration;
        return;
    }
    WexBackupGetInode(&oContext->tScan, oContext->lType, oContext->lPhase, &ptInode->ulInode, &ptInode->ulGeneration,
                      TRUE);
    if (oLink != nullptr) {
        oLink->ulInode = ptInode->ulInode;
        oLink->ulGeneration = ptInode->ulGeneration;
        oLink->ulEaInode = ptInode->ulEaInode;
        oLink->ulEaGeneration = ptInode->ulEaGeneration;
    } else {
        // Only entities without a link entry are reported as created from here.
        WexChangeSinkCreated(oContext, ptInode);
    }
}

/* ---- the history cursor ---- */

BooleanT WexBackupNextHistoryInode(long *peResult, void **pptHistoryInode, WexBackupContextO oContext,
                                   uint64_t ullFileIndex)
{
    // The current record has been used by the caller, so reading begins with the one after it.
    // What still belongs to the same file index, such as further names or streams, is passed over
    // without freeing its numbers.
    auto oHistory = oContext->tRecords.oRecsOldHistory;
    long lSkipped = 0;
    *peResult = ReadHistory(oHistory, pptHistoryInode);
    while (*peResult == RECS_RESULT_OK && HistoryFileIndex(*pptHistoryInode) <= ullFileIndex) {
        WexChangeSinkLinked(oContext, *pptHistoryInode);
        ++lSkipped;
        *peResult = ReadHistory(oHistory, pptHistoryInode);
    }
    // The end of the history is a normal outcome; only the codes above it are errors.
    if (*peResult > RECS_RESULT_END) {
        return WexBackupFail(oContext, "Failed to read history inode record", 3006, nullptr);
    }
    if (lSkipped > 0) {
        TraceMessageInline(5, 0, eTraceLevelVerbose, "Skipped %ld History Inodes", lSkipped);
    }
    return TRUE;
}

// Frees the numbers of each record up to and including the bound and leaves the cursor on the
// first one beyond it. A file with two names and one stream frees its inode number once, the
// stream number of its first own record once, and the number in the stream record once.
BooleanT WexBackupDeleteHistoryInodes(long *peResult, void **pptHistoryInode, WexBackupContextO oContext,
                                      uint64_t ullFileIndex)
{
    auto oHistory = oContext->tRecords.oRecsOldHistory;
    bool bAny = false;
    uint64_t ullPrevious = 0;
    bool bOwnSeen = false;
    while (*peResult == RECS_RESULT_OK && HistoryFileIndex(*pptHistoryInode) <= ullFileIndex) {
        WexHistoryInodeRecordV4S t;
        if (!DecodeHistory(*pptHistoryInode, &t)) {
            return WexBackupFail(oContext, "Failed to read history inode record", 3006, nullptr);
        }
        // bAny is needed because the starting value 0 of ullPrevious could not be told from a real
        // file index 0.
        bool bFirst = !bAny || t.ullFileIndex != ullPrevious;
        if (bFirst) {
            bOwnSeen = false;
            WexBackupFreeHistoryNumber(oContext, t.ullFileIndex, t.ulInode, t.ulGeneration);
        }
        // Each stream record has a number of its own to free. Of the own records only the first
        // counts, as the others are further names of the same file.
        if (t.lStreamType != WEX_STREAM_TYPE_ENTRY) {
            WexBackupFreeHistoryNumber(oContext, t.ullFileIndex, t.ulStreamInode, t.ulStreamGeneration);
        } else if (!bOwnSeen) {
            bOwnSeen = true;
            WexBackupFreeHistoryNumber(oContext, t.ullFileIndex, t.ulStreamInode, t.ulStreamGeneration);
        }
        bAny = true;
        ullPrevious = t.ullFileIndex;
        *peResult = ReadHistory(oHistory, pptHistoryInode);
        if (*peResult == RECS_RESULT_OK && HistoryFileIndex(*pptHistoryInode) == ullPrevious) {
            // A following record of the same file is reported as linked before the current one is
            // reported deleted.
            WexChangeSinkLinked(oContext, *pptHistoryInode);
        }
        // The cursor has already moved on here, so the decoded copy t is used and not the record.
        WexChangeSinkDeleted(oContext, &t);
        // The results of the freeing calls above are not looked at, so the error flag stands in
        // for them.
        if (oContext->bInternalError) {
            return FALSE;
        }
    }
    if (*peResult > RECS_RESULT_END) {
        return WexBackupFail(oContext, "Failed to read history inode record", 3006, nullptr);
    }
    return TRUE;
}

// Decides whether the history record can stand for the same entity. For directories and regular
// files the type is enough. Other types, such as symlinks and devices, also need equal write and
// status times, no forced history data and no mismatch flag. Failing that, the entity is replaced
// under a new number instead of being modified.
BooleanT WexBackupInodeMatch(const WexBackupSideFilesS *ptSideFiles, const WexInodeRecordS *ptInode,
                             const WexHistoryInodeRecordV4S *ptHistoryInode)
{
    uint32_t ulType = ptInode->ulMode & WEX_MODE_TYPE_MASK;
    if (ulType != (ptHistoryInode->ulMode & WEX_MODE_TYPE_MASK)) {
        return FALSE;
    }
    if (IsDirectory(ulType) || IsRegular(ulType)) {
        return TRUE;
    }
    return ptInode->ulLastWriteTime == ptHistoryInode->ulLastWriteTime &&
                   ptInode->ulChangedStatusTime == ptHistoryInode->ulChangedStatusTime &&
                   !ptSideFiles->bForceGenerateHistData &&
                   (ptHistoryInode->ulInodeFlags & WEX_HISTORY_FLAG_MISMATCH) == 0
               ? TRUE
               : FALSE;
}

/* ---- change detection ---- */

namespace {

/* The settings change detection reads once per transfer. */
struct Settings {
    // When set, an entity that is still there counts as modified even if its write time is
    // unchanged.
    BooleanT bIgnoreMTime;
    bool bCompare;
};

/* A new entity: a new number (state 1) or, with hybrid inodes, a candidate for name matching (state 5). */
void NewEntity(WexBackupContextO oContext, WexInodeRecordS *ptInode, bool bLinked)
{
    bool bDirectory = IsDirectory(ptInode->ulMode);
    // Names of a hard-linked file share the number in their link entry, and a directory's number
    // is needed by its children through the directory map. Neither can wait for name matching, so
    // both get a number now.
    if (!oContext->tScan.bHybridInodes || bLinked || bDirectory) {
        WexBackupComputeNewInode(oContext, ptInode);
        ptInode->lState = WEX_STATE_NEW;
    } else {
        // No number is drawn yet. The matching pass gives it either the old file's number or a new
        // one, and it runs that way only if the flag below is set.
        ptInode->lState = WEX_STATE_HYBRID_CANDIDATE;
        oContext->tScan.bFoundHybridInodes = TRUE;
    }
    if (!bDirectory) {
        CountFileToSend(oContext);
    }
}

/* The state of an entity that is still there under its file index. */
long StillThere(WexBackupContextO oContext, const Settings &tSettings, WexInodeRecordS *ptInode,
                const WexHistoryInodeRecordV4S &tHistory)
{
    // The first reason found decides, and only an entity that passes all the tests is unchanged. A
    // compare marks everything as modified before any test.
    const char *pstrName = ptInode->strName.c_str();
    unsigned long ulInode = tHistory.ulInode;
    if (tSettings.bCompare) {
        return WEX_STATE_MODIFIED;
    }
    // A differing write time counts in both directions, so a file set back to an older time is
    // modified too.
    if (ptInode->ulLastWriteTime != tHistory.ulLastWriteTime || oContext->tSideFiles.bForceGenerateHistData ||
        (tHistory.ulInodeFlags & WEX_HISTORY_FLAG_MISMATCH) != 0 || oContext->tScan.bIsAppBackup) {
        TraceMessageInline(6, 0, eTraceLevelVerbose, "Inode %lu '%.1024s' has been modified", ulInode, pstrName);
        return WEX_STATE_MODIFIED;
    }
    if (tSettings.bIgnoreMTime) {
        TraceMessageInline(7, 0, eTraceLevelVerbose, "Inode %lu '%.1024s' modified time ignored", ulInode, pstrName);
        return WEX_STATE_MODIFIED;
    }
    // The write time is equal here, so this catches changes of the status alone, such as new
    // permissions or a new owner.
    if (ptInode->ulChangedStatusTime != tHistory.ulChangedStatusTime) {
        TraceMessageInline(8, 0, eTraceLevelVerbose, "Inode %lu '%.1024s' has been changed", ulInode, pstrName);
        TraceMessageInline(9, 0, eTraceLevelVerbose, "Unix file changed, marking as modified");
        return WEX_STATE_MODIFIED;
    }
    // Until the history is marked as done, an entity whose status changed after its last write is
    // sent again: status time 200 with write time 100 gives modified, although both times equal
    // the history's.
    if (!oContext->tUpdate.bChangedFilesFixed && ptInode->ulChangedStatusTime > ptInode->ulLastWriteTime) {
        TraceMessageInline(10, 0, eTraceLevelVerbose,
                           "Inode %lu '%.1024s' has been marked modified. Unix changed file repair", ulInode, pstrName);
        return WEX_STATE_MODIFIED;
    }
    if (oContext->tUpdate.bDoRepairFix && !IsDirectory(ptInode->ulMode) &&
        static_cast<long>(ptInode->ulLastWriteTime) > WEX_BUG137685_FIX_DATE) {
        TraceMessageInline(20, 0, eTraceLevelVerbose, "Inode %lu '%.1024s' has been marked as modified for repair fix",
                           ulInode, pstrName);
        return WEX_STATE_MODIFIED;
    }
    TraceMessageInline(11, 0, eTraceLevelHiVerbose, "Retain old access time for unmodified file");
    // The scan's access time is replaced by the one in the history, so that a mere read does not
    // make the record of an unmodified file differ.
    ptInode->ulLastAccessTime = tHistory.ulLastAccessTime;
    return WEX_STATE_UNCHANGED;
}

/* The decision for one entity (step 3 of the merge); the history cursor moves past what it used. */
BooleanT Decide(WexBackupContextO oContext, const Settings &tSettings, WexInodeRecordS *ptInode, long *peHistory,
                void **ppHistory)
{
    WexBackupLinkEntryO oLink = WexBackupFindLinkEntry(&oContext->tScan, ptInode->ullFileIndex);
    bool bDirectory = IsDirectory(ptInode->ulMode);
    // The caller has already disposed of the history records with lower indexes, so a cursor that
    // is at the end or beyond this index proves that the history does not know the entity.
    if (*peHistory != RECS_RESULT_OK || HistoryFileIndex(*ppHistory) > ptInode->ullFileIndex) {
        TraceMessageInline(12, 0, eTraceLevelVerbose, "Inode has unknown index");
        NewEntity(oContext, ptInode, oLink != nullptr);
    } else {
        WexHistoryInodeRecordV4S tHistory;
        if (!DecodeHistory(*ppHistory, &tHistory)) {
            return WexBackupFail(oContext, "Error reading history file", 3006, nullptr);
        }
        if (!WexBackupInodeMatch(&oContext->tSideFiles, ptInode, &tHistory)) {
            TraceMessageInline(13, 0, eTraceLevelVerbose, "Inode has changed type");
            // The old records go before the new entity is set up. Without hybrid inodes their
            // number may be handed out again right away, under a higher generation.
            if (!DeleteOrMove(peHistory, ppHistory, oContext, ptInode->ullFileIndex)) {
                return FALSE;
            }
            NewEntity(oContext, ptInode, oLink != nullptr);
        } else if (IsSymlink(tHistory.ulMode) && !oContext->tUpdate.bSymlinksUpdated) {
            TraceMessageInline(14, 0, eTraceLevelVerbose, "Deleting symlink, symlink fix");
            // The new number is drawn before the old one is freed, so this symlink cannot get its
            // own old number back from that step.
            WexBackupComputeNewInode(oContext, ptInode);
            if (!DeleteOrMove(peHistory, ppHistory, oContext, ptInode->ullFileIndex)) {
                return FALSE;
            }
            ptInode->lState = WEX_STATE_NEW;
            CountFileToSend(oContext);
        } else {
            TraceMessageInline(15, 0, eTraceLevelHiVerbose, "Inode still exists");
            /*
             * A compare may start below the relationship's root: its root is
             * the history's record of that directory (found before the scan),
             * which has a parent.
             */
            bool bCompareRoot = tSettings.bCompare &&
                                tHistory.ulInode == static_cast<uint32_t>(oContext->tScan.lHulmRootInode) &&
                                tHistory.ulGeneration == static_cast<uint32_t>(oContext->tScan.lHulmRootGeneration);
            // A parent index of 0 marks the root of the scan. If the history has the same entity
            // below a parent, the two roots differ and the update cannot go on.
            if (ptInode->ullParentFileIndex == 0 && tHistory.ulParentInode != 0 && !bCompareRoot) {
                return WexBackupFail(oContext, "Root Inode has changed", kRootChangedCode, kRootChangedText);
            }
            ptInode->ulInode = tHistory.ulInode;
            ptInode->ulGeneration = tHistory.ulGeneration;
            ptInode->ulEaInode = tHistory.ulStreamInode;
            ptInode->ulEaGeneration = tHistory.ulStreamGeneration;
            // The numbers are already taken over from the history at this point; only the state
            // and perhaps the access time are still open.
            ptInode->lState = static_cast<int32_t>(StillThere(oContext, tSettings, ptInode, tHistory));
            if (ptInode->lState == WEX_STATE_MODIFIED && !bDirectory) {
                CountFileToSend(oContext);
            }
            if (oLink != nullptr) {
                oLink->ullLastWriteTime = tHistory.ulLastWriteTime;
            }
            // The used records must be passed here. Left under the cursor, they would sort below
            // the next entity and be freed, although their numbers are still in use.
            if (!WexBackupNextHistoryInode(peHistory, ppHistory, oContext, ptInode->ullFileIndex)) {
                return FALSE;
            }
        }
    }
    // Remembers that an entity other than a directory or regular file has to be sent. A candidate
    // is left out, as its state is not settled yet.
    if (ptInode->lState != WEX_STATE_UNCHANGED && ptInode->lState != WEX_STATE_HYBRID_CANDIDATE && !bDirectory &&
        !IsRegular(ptInode->ulMode)) {
        oContext->tScan.bPhase1Specials = TRUE;
    }
    // Keeps the decision for the remaining names of the file, which FollowLink copies without
    // looking at the history.
    if (oLink != nullptr) {
        oLink->lState = ptInode->lState;
        oLink->ulInode = ptInode->ulInode;
        oLink->ulGeneration = ptInode->ulGeneration;
        oLink->ulEaInode = ptInode->ulEaInode;
        oLink->ulEaGeneration = ptInode->ulEaGeneration;
        if (ptInode->lState == WEX_STATE_UNCHANGED) {
            // Stored only for an unchanged file, the one case in which FollowLink reads it.
            oLink->ullLastAccessTime = ptInode->ulLastAccessTime;
        }
    }
    return TRUE;
}

/* A further name of a hard-linked file: the first name's decision and numbers. */
void FollowLink(WexBackupContextO oContext, WexBackupLinkEntryO oLink, WexInodeRecordS *ptInode)
{
    // The history cursor is not touched, because Decide has already moved it past this file's
    // records when it handled the first name.
    ptInode->lState = oLink->lState;
    ptInode->ulInode = oLink->ulInode;
    ptInode->ulGeneration = oLink->ulGeneration;
    ptInode->ulEaInode = oLink->ulEaInode;
    ptInode->ulEaGeneration = oLink->ulEaGeneration;
    if (oLink->lState == WEX_STATE_UNCHANGED) {
        // The 64-bit field was filled from a 32-bit time, so the cast loses nothing.
        ptInode->ulLastAccessTime = static_cast<uint32_t>(oLink->ullLastAccessTime);
    } else {
        // Each further name counts as a file to send of its own.
        CountFileToSend(oContext);
    }
}

} // namespace

// Gives the hybrid pass the same read, with wrong record types turned into damaged results.
long WexBackupReadHistoryRecord(RecsO oHistory, void **ppRecord) { return ReadHistory(oHistory, ppRecord); }

long WexBackupReadInodeRecord(RecsO oInodes, WexInodeRecordS *ptInode) { return ReadInode(oInodes, ptInode); }

// Runs the merge and replaces the inode file by one with numbers and states. With scan indexes 2,
// 5, 5 and history indexes 2, 3, 5, entity 2 is decided, record 3 is freed with bound 4, the first
// 5 is decided and the second 5 follows it as a hard link.
BooleanT WexBackupComputeInodes(WexBackupContextO oContext)
{
    // Both sets outlive a transfer. Left filled, they would make numbers freed in an earlier run
    // look already freed in this one.
    gsetRepairedNumbers.clear();
    gsetRepairedPairs.clear();
    // Has to be set before any entity is decided, since an update gets no number from
    // WexBackupGetInode in an earlier phase.
    oContext->lPhase = WEX_PHASE_OUTPUT;
    Settings tSettings{};
    tSettings.bCompare = oContext->lType == WEX_TRANSFER_COMPARE;
    BooleanT bIgnore = FALSE;
    if (!CfgGetBoolean(&bIgnore, "ketterow.cfg", "Configuration", "IgnoreMTime", FALSE)) {
        bIgnore = FALSE;
    }
    tSettings.bIgnoreMTime = bIgnore;
    // Stands before the first open, so that each failing return below closes what was opened up to
    // then.
    Files tFiles{oContext};
    if (oContext->tScan.bHybridInodes && !OpenTemporaryInto(&oContext->tRecords.oRecsHybridHistory)) {
        return WexBackupFail(oContext, "Failed to open hybrid history file", 0, nullptr);
    }
    const WexBackupFailureT tFailure = WexBackupFailureOf(oContext);
    // This may put another file in place of the old history, so the handles are fetched only after
    // it.
    if (WexBackupSetting("Wex", "FixRootInodeChanges", FALSE) &&
        !WexBackupFixRootInodeChange(&oContext->tRecords, &tFailure)) {
        return FALSE;
    }
    auto oInodes = oContext->tRecords.oRecsInodes;
    auto oHistory = oContext->tRecords.oRecsOldHistory;
    // An inode file with fewer than two records holds at most the root. Going on would treat the
    // whole history as deleted, which is why it takes a setting to allow it.
    if (!WexBackupSetting("Wex", "BackupEmptyMount", FALSE) && RecsEntryCount(oInodes) < 2) {
        return WexBackupFail(oContext,
                             "Possible attempt to update empty mount, aborting. Set config option BackupEmptyMount "
                             "to override",
                             3010, "");
    }
    if (!WexSort("Inodes by Index", oInodes, WexCompareInodesByIndex, nullptr)) {
        return WexBackupFail(oContext, "Failed to sort inode records", 3009, nullptr);
    }
    // File index comes first to match the inode file. The stream type follows, because the code
    // that sets records aside expects an own record before its streams.
    if (!WexSort("History by Index, Stream Type and Stream Inode", oHistory,
                 WexCompareHistoryByFileIndexStreamTypeAndStreamInode, nullptr)) {
        return WexBackupFail(oContext, "Failed to sort history records", 3009, nullptr);
    }
    // A compare puts no numbers into the pool and reports none deleted, so it needs no file for
    // them.
    if (!tSettings.bCompare && !OpenTemporaryInto(&oContext->tRecords.oRecsDeleted)) {
        return WexBackupFail(oContext, "Failed to open deleted inodes file", 0, nullptr);
    }
    if (!OpenNewInodes(oContext)) {
        return WexBackupFail(oContext, "Failed to open new inodes file", 0, nullptr);
    }
    if (!OpenTemporaryInto(&oContext->tRecords.oRecsDirectoryMap)) {
        return WexBackupFail(oContext, "Failed to open directory map file", 0, nullptr);
    }
    auto oNewInodes = oContext->tRecords.oRecsNewInodes;
    RecsRewind(oInodes);
    RecsRewind(oHistory);
    void *pHistory = nullptr;
    long eHistory = ReadHistory(oHistory, &pHistory);
    WexInodeRecordS tInode;
    long eInode = ReadInode(oInodes, &tInode);
    bool bFollowing = false; /* the previous record written was a hard-linked file's */
    uint64_t ullFollowed = 0;
    // Each round either consumes history records or writes one inode record. Read errors of both
    // cursors are tested at the top, so the branches can simply continue after moving a cursor.
    for (;;) {
        if (eInode > RECS_RESULT_END) {
            return WexBackupFail(oContext, "Failed to read a Inode record", 3006, nullptr);
        }
        if (eHistory > RECS_RESULT_END) {
            return WexBackupFail(oContext, "Error reading history file", 3006, nullptr);
        }
        if (eInode == RECS_RESULT_END) {
            if (eHistory == RECS_RESULT_OK) {
                // What is left of the history has no entity in the scan any more. The next round
                // finds both files at their end and leaves the loop.
                if (!DeleteOrMove(&eHistory, &pHistory, oContext, WEX_FILE_INDEX_END)) {
                    return FALSE;
                }
                TraceMessageInline(16, 0, eTraceLevelNormal, "No more inodes");
                continue;
            }
            break;
        }
        if (eHistory == RECS_RESULT_OK && HistoryFileIndex(pHistory) < tInode.ullFileIndex) {
            TraceMessageInline(17, 0, eTraceLevelVerbose, "History index not in new scan");
            // The bound stops just short of the entity's own records. It cannot wrap below zero,
            // because a history index lower than this one exists.
            if (!DeleteOrMove(&eHistory, &pHistory, oContext, tInode.ullFileIndex - 1)) {
                return FALSE;
            }
            continue;
        }
        WexBackupLinkEntryO oLink = WexBackupFindLinkEntry(&oContext->tScan, tInode.ullFileIndex);
        // The names of one file are adjacent after the sort, so comparing with the previous record
        // is enough to spot a further name. The first name takes the other branch.
        if (oLink != nullptr && bFollowing && ullFollowed == tInode.ullFileIndex) {
            FollowLink(oContext, oLink, &tInode);
        } else if (!Decide(oContext, tSettings, &tInode, &eHistory, &pHistory)) {
            return FALSE;
        }
        bFollowing = oLink != nullptr;
        ullFollowed = tInode.ullFileIndex;
        // A root without a usable history record would come out as new, which means that the
        // relationship starts at another directory than before.
        if (tInode.lState == WEX_STATE_NEW && tInode.ullParentFileIndex == 0) {
            return WexBackupFail(oContext, "Root Inode has changed", kRootChangedCode, kRootChangedText);
        }
        const WexBackupFailureT tFailure = WexBackupFailureOf(oContext);
        // The directory map is written from the decided record, so it holds the final numbers of
        // the directories for the parent pass.
        if (!WriteInode(oContext, oNewInodes, tInode, "Failed to write updated Inode record") ||
            !WexBackupWriteDirectoryMap(&oContext->tRecords, &tFailure, tInode)) {
            return FALSE;
        }
        eInode = ReadInode(oInodes, &tInode);
    }
    // The file just written takes the place of the scanned inode file for the steps that follow.
    if (!WexBackupReopenFile(reinterpret_cast<RecsO *>(&oContext->tRecords.oRecsNewInodes),
                             reinterpret_cast<RecsO *>(&oContext->tRecords.oRecsInodes))) {
        return WexBackupFail(oContext, "Failed to reopen inodes file", 3008, nullptr);
    }
    TraceMessageInline(18, 0, eTraceLevelNormal, "+++++++++++++ Computed Inodes +++++++++++++");
    tFiles.bDone = true;
    return TRUE;
}

/* ---- root change repair ---- */

BooleanT WexBackupFixRootInodeChange(WexBackupRecordsS *ptRecords, const WexBackupFailureT *ptFailure)
{
    // Renumbers the history so that its root carries the file index of the scanned root. This lets
    // the merge find the root instead of failing. The history is rewritten in full, changed
    // records or not, and then takes the place of the old one.
    auto oInodes = ptRecords->oRecsInodes;
    auto oHistory = ptRecords->oRecsOldHistory;
    RecsO oRepaired = nullptr;
    char *pstrPath = nullptr;
    if (!WexBackupOpenTemporary(&oRepaired, &pstrPath)) {
        return WexBackupFailTo(ptFailure, "Failed to open temporary history file", 3008, nullptr);
    }
    MemFree(pstrPath);
    struct Closer {
        RecsO *po;
        ~Closer() { RecsClose(po); }
    } tCloser{&oRepaired};
    // Puts the root, whose parent index is 0, at the front, so that reading one record is enough
    // to get its file index.
    if (!WexSort("Inodes by Parent Index", oInodes, WexCompareInodesByParentIndex, nullptr)) {
        return WexBackupFailTo(ptFailure, "Failed to sort inode records", 3009, nullptr);
    }
    // Records without a parent have to come first, because bChanged must be set before a record
    // that already uses the new root's index turns up.
    if (!WexSort("History Inodes by Parent Inode", oHistory, WexCompareHistoryByParentInode, nullptr)) {
        return WexBackupFailTo(ptFailure, "Failed to sort history records", 3009, nullptr);
    }
    RecsRewind(oInodes);
    RecsRewind(oHistory);
    WexInodeRecordS tRoot;
    if (ReadInode(oInodes, &tRoot) != RECS_RESULT_OK) {
        return WexBackupFailTo(ptFailure, "Failed to read an Inode record", 3006, nullptr);
    }
    uint64_t ullRoot = tRoot.ullFileIndex;
    void *pRecord = nullptr;
    long lResult = RecsRead(&pRecord, oHistory);
    // An empty history has no root to compare with, so it is an error here.
    if (lResult == RECS_RESULT_END) {
        return WexBackupFailTo(ptFailure, "Failed to find any history inodes", 3006, nullptr);
    }
    bool bChanged = false;
    for (; lResult == RECS_RESULT_OK; lResult = RecsRead(&pRecord, oHistory)) {
        WexHistoryInodeRecordV4S t;
        if (!DecodeHistory(pRecord, &t) || t.lType != WEX_HISTORY_TYPE_INODE_V4) {
            return WexBackupFailTo(ptFailure, "Error reading history file", 3006, nullptr);
        }
        // If the root went from index 2 to 99, the root record 2 becomes 99. Another record that
        // already had 99 is then moved to WEX_HULM_ROOT_INODE, so that the two do not share an
        // index.
        if (bChanged && t.ullFileIndex == ullRoot) {
            t.ullFileIndex = WEX_HULM_ROOT_INODE;
        } else if (t.ulParentInode == 0 && t.ullFileIndex != ullRoot) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Root Inode has changed from %20llu to%20llu, Fixed.",
                         static_cast<unsigned long long>(t.ullFileIndex), static_cast<unsigned long long>(ullRoot));
            t.ullFileIndex = ullRoot;
            bChanged = true;
        }
        std::vector<uint8_t> vImage;
        if (!WexHistoryInodeEncode(t, &vImage) || RecsWrite(oRepaired, vImage.data()) != RECS_RESULT_OK) {
            return WexBackupFailTo(ptFailure, "Failed to write updated History record", WEX_RECORDS_WRITE_ERROR,
                                 nullptr);
        }
    }
    if (lResult != RECS_RESULT_END) {
        return WexBackupFailTo(ptFailure, "Error reading history file", 3006, nullptr);
    }
    // Must happen before the caller fetches its history handle. Both files are left in parent
    // order, and the merge sorts them again by file index.
    if (!WexBackupReopenFile(&oRepaired, reinterpret_cast<RecsO *>(&ptRecords->oRecsOldHistory))) {
        return WexBackupFailTo(ptFailure, "Failed to reopen history file", 3008, nullptr);
    }
    TraceMessageInline(19, 0, eTraceLevelNormal, "+++++++ Repaired Root Inode Change ++++++++");
    RecsRewind(oInodes);
    RecsRewind(ptRecords->oRecsOldHistory);
    return TRUE;
}

/* ---- parent fix-up ---- */

BooleanT WexBackupFixupParents(WexBackupContextO oContext)
{
    // Fills in the parent numbers of each inode record. The merge cannot do it, as it runs by file
    // index and a parent may have a higher index than its child. The directory map and the inodes
    // are sorted by directory index and walked together.
    auto oInodes = oContext->tRecords.oRecsInodes;
    auto oMap = oContext->tRecords.oRecsDirectoryMap;
    // The map is closed on each way out, so it serves for one run only.
    struct Closer {
        WexBackupContextO o;
        ~Closer()
        {
            RecsClose(reinterpret_cast<RecsO *>(&o->tRecords.oRecsNewInodes));
            RecsClose(reinterpret_cast<RecsO *>(&o->tRecords.oRecsDirectoryMap));
        }
    } tCloser{oContext};
    if (oMap == nullptr) {
        return WexBackupFail(oContext, "Missing directory map records", 0, nullptr);
    }
    if (!OpenNewInodes(oContext)) {
        return WexBackupFail(oContext, "Failed to open mapped inodes file", 0, nullptr);
    }
    if (!WexSort("Directory Map by Index", oMap, WexCompareDirectoryMapByIndex, nullptr)) {
        return WexBackupFail(oContext, "Failed to sort directory map records", 3009, nullptr);
    }
    if (!WexSort("Inodes by Parent Index and Index", oInodes, WexCompareInodesByParentIndexAndIndex, nullptr)) {
        return WexBackupFail(oContext, "Failed to sort inode records", 3009, nullptr);
    }
    RecsRewind(oMap);
    RecsRewind(oInodes);
    auto fnReadMap = [&](WexDirectoryMapRecordS *pt) {
        void *p = nullptr;
        long l = RecsRead(&p, oMap);
        if (l == RECS_RESULT_OK && !WexDirectoryMapRecordDecode(p, kt::GetLe32(p), pt)) {
            l = RECS_RESULT_DAMAGED;
        }
        return l;
    };
    WexDirectoryMapRecordS tMap{};
    long eMap = fnReadMap(&tMap);
    // A compare or checker run may have an empty map; the inode file then stays as it is. For
    // other transfers an empty map is an error as soon as an inode has a parent.
    if (eMap == RECS_RESULT_END &&
        (oContext->lType == WEX_TRANSFER_COMPARE || oContext->lType == WEX_TRANSFER_CHECKER)) {
        return TRUE;
    }
    auto oNew = oContext->tRecords.oRecsNewInodes;
    WexInodeRecordS tInode;
    long eInode;
    while ((eInode = ReadInode(oInodes, &tInode)) == RECS_RESULT_OK) {
        // The root has no parent to look up and is copied with its parent numbers as they stand.
        if (tInode.ullParentFileIndex != 0) {
            for (;;) {
                if (eMap > RECS_RESULT_END) {
                    return WexBackupFail(oContext, "Error reading directory map records", 3006, nullptr);
                }
                if (eMap == RECS_RESULT_END) {
                    return WexBackupFail(oContext, "Missing directory map records", 3009, nullptr);
                }
                // Directories without children in the scan are passed over. The map does not move
                // on a match, since the next inode may have the same parent: parents 5, 5, 9
                // against map entries 5, 7, 9 use 5 twice, skip 7 and then take 9.
                if (tInode.ullParentFileIndex > tMap.ullFileIndex) {
                    eMap = fnReadMap(&tMap);
                    continue;
                }
                // The map has gone beyond the parent, and both files only move forward, so the
                // entry is missing.
                if (tInode.ullParentFileIndex < tMap.ullFileIndex) {
                    return WexBackupFail(oContext, "Missing directory entry. Should not happen", 3009, nullptr);
                }
                tInode.ulParentInode = tMap.ulInode;
                tInode.ulParentGeneration = tMap.ulGeneration;
                break;
            }
        }
        if (!WriteInode(oContext, oNew, tInode, "Failed to write mapped inode record")) {
            return FALSE;
        }
    }
    if (eInode != RECS_RESULT_END) {
        return WexBackupFail(oContext, "Failed to read inode record", 3006, nullptr);
    }
    // Only after all records have been written does the mapped file replace the inode file. An
    // earlier return leaves the inode file in use.
    if (!WexBackupReopenFile(reinterpret_cast<RecsO *>(&oContext->tRecords.oRecsNewInodes),
                             reinterpret_cast<RecsO *>(&oContext->tRecords.oRecsInodes))) {
        return WexBackupFail(oContext, "Failed to reopen inode file", 3008, nullptr);
    }
    return TRUE;
}
