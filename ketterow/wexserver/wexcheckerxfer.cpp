/*
 * wexcheckerxfer.cpp - the checker transfer: the base history's
 * verification checksums sent file by file in 0x40 chunks, the end of
 * checksums, and for a fixer the mismatch notices (wexcheckerxfer.h).
 */
#include "wexcheckerxfer.h"

#include <cstring>
#include <sys/stat.h>

#include "coding.h"
#include "filetmp.h"
#include "mem.h"
#include "procapi.h"
#include "msgapi.h"
#include "recs.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexblockinc.h"
#include "wexcheckpoint.h"
#include "wexfixer.h"
#include "wexhistory.h"
#include "wexoutput.h"
#include "wexscanrecs.h"
#include "wexsidefiles.h"
#include "wexsortorders.h"
#include "wexstream.h"

// Streams the verification checksums stored in a base history to the peer, and for a fixer
// collects the mismatch notices that come back. Setup opens the side files. Phase two then sorts
// the inode records, sends the middle header and walks the regular files, each passing through a
// header step and a checksum step that fill the session's one pending header and its data block.
// The end step closes the checksums and, for a fixer, waits for the remaining notices. The steps
// share the backup context, so each depends on the header state and flushes left by the one
// before.
KT_TRACE_MODULE("WEXCHKX")

namespace {

constexpr long kLogicError = 3009L;
constexpr long kReadError = 3006L;
/* One round: as many checksums as the header's data area can number, in one data block. */
constexpr uint32_t kEntriesPerBlock = WEX_STREAM_MAX_DATA_BLOCKS;
// Each checksum takes 4 bytes, so this keeps the copy loop below from writing past the block it
// clears.
static_assert(4 * kEntriesPerBlock <= WEX_STREAM_BLOCK, "a round fits one data block");

WexContextO Session(WexBackupContextO o) { return static_cast<WexContextO>(o->oWexContext); }
WexHeaderO Header(WexBackupContextO o) { return static_cast<WexHeaderO>(o->oWexHeader); }

uint32_t Options(WexBackupContextO o)
{
    // A missing session or request reads as no options set, so callers can test bits without
    // checking for null.
    WexContextO oWex = Session(o);
    return oWex != nullptr && oWex->oRequest != nullptr ? static_cast<uint32_t>(oWex->oRequest->lOptions) : 0U;
}

} // namespace

BooleanT WexBackupIsCheckerRequest(WexBackupContextO o)
{
    WexContextO oWex = o != nullptr ? Session(o) : nullptr;
    return oWex != nullptr && oWex->oRequest != nullptr && (oWex->lCommand == WEX_COMMAND_TRANSFER || oWex->lCommand == WEX_COMMAND_TRANSFER_2) &&
                   oWex->oRequest->lCompLevel == 1
               ? TRUE
               : FALSE;
}

BooleanT WexBackupIsFixer(WexBackupContextO o)
{
    // The option bit alone is not enough: lType must already be the checker type, so this answers
    // FALSE until the transfer type has been set.
    return o != nullptr && o->lType == WEX_TRANSFER_CHECKER && (Options(o) & WEX_OPTION_FIXER) != 0 ? TRUE : FALSE;
}

BooleanT WexBackupCheckerSetup(WexBackupContextO o)
{
    o->ulRestart = WEX_CHECKPOINT_FIRST;
    o->bGotAllMismatches = FALSE;
    if (!WexBackupSideFilesSetup(o, "NONE", FALSE)) {
        WexBackupRefuse(o, eWexErrorGeneric);
        return FALSE;
    }
    if (WexBackupIsFixer(o)) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "This is a fixer operation");
        /* The notices are kept in the temporary directory, never beside the relationship's files. */
        char *pstrBase = nullptr;
        // The second call runs only if a unique path was made. The path string is released below
        // whether or not the open succeeded.
        BooleanT bOpen = FileTmpCreateUniquePath(&pstrBase, ProcGetId()) && WexBackupOpenMismatchRecords(o, pstrBase);
        if (pstrBase != nullptr) {
            MemFree(pstrBase);
        }
        if (!bOpen) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Failed to open mismatch record file");
            WexBackupRefuse(o, eWexErrorGeneric);
            WexBackupSetErrorInfo(o, kLogicError, "Failed to open mismatch record file");
            return FALSE;
        }
    }
    return TRUE;
}

BooleanT WexBackupOutputStreamDataFromHistory(WexBackupContextO o, uint64_t ullOffset, uint32_t ulCount)
{
    auto *c = static_cast<WexChecksumO>(o->oHistoryRaidChecksums);
    // An empty stream succeeds before the side file is looked at, so a file without checksums
    // needs no side file.
    if (ulCount == 0) {
        return TRUE;
    }
    if (c == nullptr || !WexBackupChecksumEntryPosition(o, c, ullOffset, ulCount)) {
        return WexBackupFail(o, "Failed to position the raid checksum history file", kReadError, nullptr);
    }
    WexHeaderO h = Header(o);
    h->lFlags |= WEX_HEADER_FLAG_CHECKSUMS;
    ByteT *pbBlock = Session(o)->atBuffer + WEX_STREAM_BLOCK;
    uint32_t ulLeft = ulCount;
    while (ulLeft > 0) {
        // With 512 entries to a block, 1300 checksums go as rounds of 512, 512 and 276.
        uint32_t ulRound = ulLeft < kEntriesPerBlock ? ulLeft : kEntriesPerBlock;
        // Clearing the block each round gives a hole entry its 4 zero bytes and leaves nothing of
        // the previous round behind.
        memset(pbBlock, 0, WEX_STREAM_BLOCK);
        for (uint32_t i = 0; i < ulRound; ++i) {
            const ByteT *pbEntry = nullptr;
            if (!WexBackupChecksumEntryRead(&pbEntry, o, c) || pbEntry == nullptr) {
                return WexBackupFail(o, "Failed to read raid checksum history file", kReadError, nullptr);
            }
            // The first four bytes of an entry, little-endian, are either the hole marker or a
            // block value; the checksum itself is the four bytes from offset 5.
            if (kt::GetLe32(pbEntry) == WEX_RAID_HOLE_BLOCK) {
                h->atHoles[i] = 1;
                h->ulHoleEntries++;
            } else {
                memcpy(pbBlock + 4 * i, pbEntry + 5, 4);
            }
        }
        o->ulValidChecksumEntries += ulRound;
        WexBackupProcessChunk(o, pbBlock, static_cast<long>(4 * ulRound), nullptr);
        // The outcome of the chunk call is taken from the context's error flag.
        if (o->bInternalError) {
            return FALSE;
        }
        ulLeft -= ulRound;
        // Only the rounds between are flushed here. The last one stays pending so that the caller
        // can put the complete flag on the same header; flushing it here would send the data
        // without that flag.
        if (ulLeft > 0 && !WexBackupFlushChunk(o, FALSE)) {
            return FALSE;
        }
    }
    return TRUE;
}

BooleanT WexBackupOutputFileStreamsFromHistory(WexBackupContextO o, const void *p)
{
    const auto &t = *static_cast<const WexHistoryInodeRecordV4S *>(p);
    WexInodeRecordS tInode{};
    tInode.ulInode = t.ulInode;
    tInode.ulGeneration = t.ulGeneration;
    tInode.ulIndex = t.ulIndex;
    tInode.lLinks = t.lLinks;
    tInode.ulMode = t.ulMode;
    tInode.ulUID = t.ulUID;
    tInode.ulGID = t.ulGID;
    tInode.ulDevice = t.ulDevice;
    tInode.ulLastAccessTime = t.ulLastAccessTime;
    tInode.ulLastWriteTime = t.ulLastWriteTime;
    tInode.ulChangedStatusTime = t.ulChangedStatusTime;
    o->lStreamType = WEX_STREAM_TYPE_ENTRY;
    if (!WexBackupOutputFileHeader(o, &tInode, t.ullSize)) {
        return FALSE;
    }
    WexHeaderO h = Header(o);
    h->lFlags |= WEX_HEADER_FLAG_CHECKSUMS;
    h->oInode->ulStreamDirectoryInode = t.ulStreamInode;
    if (!WexBackupOutputStreamDataFromHistory(o, t.ullOffset, static_cast<uint32_t>(t.ullCount_length))) {
        return FALSE;
    }
    h = Header(o);
    // For a file with no checksums this is still the header begun above, so it goes out alone,
    // already marked complete.
    h->lFlags |= WEX_HEADER_FLAG_COMPLETE;
    return WexBackupFlushChunk(o, TRUE);
}

BooleanT WexBackupCheckerPhaseTwo(WexBackupContextO o)
{
    TraceMessageInline(1, 0, eTraceLevelNormal, "--------------- Checker streams ------------------");
    o->lPhase = WEX_PHASE_OUTPUT;
    auto *oHistory = static_cast<RecsO>(o->oRecsOldHistory);
    // Sorting by inode first puts the records of one inode next to each other, which the single
    // remembered number in the loop below relies on to skip repeats.
    if (!WexSort("History by inode, stream type and stream inode", oHistory,
                 WexCompareHistoryByInodeStreamTypeAndStreamInode, nullptr)) {
        WexLogDiskSpace(goParent, eKtLogLevelError, "Failed to sort history records", TRUE);
        return WexBackupFail(o, "Failed to sort history records", kLogicError, nullptr);
    }
    RecsRewind(oHistory);
    // Sends what is still pending, so that the type and restart value set next land on a header of
    // their own.
    if (!WexBackupFlushChunk(o, TRUE)) {
        return FALSE;
    }
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Starting to output regular file data");
    WexHeaderO h = Header(o);
    h->eType = eWexHeaderMiddle;
    h->eRestart = o->ulRestart;
    if (!WexBackupFlushChunk(o, TRUE)) {
        return FALSE;
    }
    const bool bFixer = WexBackupIsFixer(o) != FALSE;
    uint32_t ulLastInode = 0;
    bool bAny = false;
    void *pRecord = nullptr;
    long lResult;
    while ((lResult = RecsRead(&pRecord, oHistory)) == RECS_RESULT_OK) {
        WexHistoryInodeRecordV4S t;
        if (!WexHistoryInodeDecode(pRecord, kt::GetLe32(static_cast<const uint8_t *>(pRecord)), &t)) {
            return WexBackupFail(o, "Error reading history file", kReadError, nullptr);
        }
        if (t.lType != WEX_HISTORY_TYPE_INODE_V4 || t.lStreamType != WEX_STREAM_TYPE_ENTRY ||
            (t.ulMode & WEX_MODE_TYPE_MASK) != S_IFREG || t.ulInode >= WEX_KORB_INODE) {
            continue;
        }
        /* The names of a hard-linked file are records of one number: its checksums go once. */
        if (bAny && t.ulInode == ulLastInode) {
            continue;
        }
        bAny = true;
        ulLastInode = t.ulInode;
        if (!WexBackupOutputFileStreamsFromHistory(o, &t)) {
            return FALSE;
        }
        // The file's last header was flushed as the last of its entity, after which the stream
        // hook does not poll. Polling here as well covers files that fit in one header.
        if (bFixer) {
            WexBackupCheckerPoll(o);
        }
    }
    // The loop stops on any result but OK, so a read error must be told apart from the normal end,
    // or a truncated history would pass as complete.
    if (lResult != RECS_RESULT_END) {
        return WexBackupFail(o, "Error reading history file", kReadError, nullptr);
    }
    return WexBackupFlushChunk(o, TRUE);
}

BooleanT WexBackupCheckerEnd(WexBackupContextO o)
{
    TraceMessageInline(2, 0, eTraceLevelNormal, "Sending end of checksums packet");
    Header(o)->eType = eWexHeaderEndOfChecksums;
    // Clears flags such as the checksum and complete bits, so the end packet carries its type
    // alone.
    Header(o)->lFlags = 0;
    if (!WexBackupFlushChunk(o, TRUE)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to send end of checksums packet");
        return FALSE;
    }
    if (!WexBackupIsFixer(o)) {
        return TRUE;
    }
    if (!MsgIsReadSelectSet(Session(o)->tSocket)) {
        MsgAddReadSelect(Session(o)->tSocket);
    }
    // Unlike the poll during sending, this call passes TRUE and the configured wait, and its
    // result decides whether the transfer succeeded.
    return WexBackupCheckForMismatchs(o, WexBackupMismatchWaitSeconds(), TRUE);
}

void WexBackupCheckerPoll(WexBackupContextO o)
{
    // Once an error is recorded no more notices are taken.
    if (WexBackupIsFixer(o) && !o->bInternalError) {
        WexBackupCheckForMismatchs(o, 1, FALSE);
    }
}
