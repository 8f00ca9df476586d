/*
 * wexcheckerxfer.cpp - the checker transfer: the base history's
 * verification checksums sent file by file in 0x40 chunks, the end of
 * checksums, and for a fixer the mismatch notices (wexcheckerxfer.h).
 */
#include "wexcheckerxfer.h"

#include <algorithm>
#include <cstring>
#include <string>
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
#include "wexscan.h"
#include "wexscanrecs.h"
#include "wexsidefiles.h"
#include "wexsortorders.h"
#include "wexstream.h"
#include "wexupdate.h"

// Turns the records of a base history back into an outgoing stream. The set-up opens the side
// files and temporary record files, phase two replays the history as a directory scan and runs the
// sending steps, and a header of its own ends the checksums. Within an entity a cursor walks its
// history records: each becomes a stream header, whose id decides what goes out, be it a file
// header, a blob or a run of checksums. Output gathers in the current header of the output
// context, so flags and data must be in place before the flush that sends them.
KT_TRACE_MODULE("WEXCHKX")

namespace {

constexpr long kLogicError = 3009L;
constexpr long kReadError = 3006L;
/* One round: as many checksums as the header's data area can number, in one data block. */
constexpr uint32_t kEntriesPerBlock = WEX_STREAM_MAX_DATA_BLOCKS;
static_assert(4 * kEntriesPerBlock <= WEX_STREAM_BLOCK, "a round fits one data block");

WexContextO Session(WexBackupContextO o) { return o->oWexContext; }
WexHeaderO Header(WexBackupContextO o) { return o->tOutput.oWexHeader; }

uint32_t Options(WexBackupContextO o)
{
    WexContextO oWex = Session(o);
    return oWex != nullptr && oWex->oRequest != nullptr ? static_cast<uint32_t>(oWex->oRequest->lOptions) : 0U;
}

} // namespace

// Answers from the session's request alone and does not look at lType, so it can be asked before
// the transfer has a type. A missing context, session or request gives FALSE.
BooleanT WexBackupIsCheckerRequest(WexBackupContextO o)
{
    WexContextO oWex = o != nullptr ? Session(o) : nullptr;
    return oWex != nullptr && oWex->oRequest != nullptr && (oWex->lCommand == WEX_COMMAND_TRANSFER || oWex->lCommand == WEX_COMMAND_TRANSFER_2) &&
                   oWex->oRequest->lCompLevel == 1
               ? TRUE
               : FALSE;
}

// The option bit alone is not enough: the transfer must already carry the checker type.
BooleanT WexBackupIsFixer(WexBackupContextO o)
{
    return o != nullptr && o->lType == WEX_TRANSFER_CHECKER && (Options(o) & WEX_OPTION_FIXER) != 0 ? TRUE : FALSE;
}

// A failure at any stage refuses the request and returns FALSE. From the record files on, those
// already opened are also closed and deleted before the return.
BooleanT WexBackupCheckerSetup(WexBackupContextO o)
{
    o->tCheckpoint.ulRestart = WEX_CHECKPOINT_FIRST;
    o->tChecker.bGotAllMismatches = FALSE;
    const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(o);
    if (!WexBackupSideFilesSetup(&o->tSideFiles, &tTransfer, "NONE", FALSE)) {
        WexBackupRefuse(o, eWexErrorGeneric);
        return FALSE;
    }
    /*
     * The scan from the history and the notices are kept in the temporary
     * directory, never beside the relationship's files, which an update
     * may be writing meanwhile.
     */
    char *pstrBase = nullptr;
    // A path that could not be made is not reported here: strBase stays empty and the first turn
    // of the loop below refuses the request.
    if (!FileTmpCreateUniquePath(&pstrBase, ProcGetId())) {
        pstrBase = nullptr;
    }
    const std::string strBase = pstrBase != nullptr ? pstrBase : "";
    if (pstrBase != nullptr) {
        MemFree(pstrBase);
    }
    const struct {
        const char *pstrSuffix;
        RecsO WexBackupRecordsS::*pField;
    } aFiles[] = {{"-inodes", &WexBackupRecordsS::oRecsInodes},
                  {"-directories", &WexBackupRecordsS::oRecsDirectories},
                  {"-directorypaths", &WexBackupRecordsS::oRecsDirectoryPaths}};
    for (const auto &t : aFiles) {
        RecsO oRecs = nullptr;
        if (strBase.empty() || !WexRecsOpen(&oRecs, (strBase + t.pstrSuffix).c_str(), FALSE, TRUE)) {
            // The + 1 passes over the dash, so the message for "-inodes" names inodes.
            WexServerLog(goParent, 0, eKtLogLevelError, "Failed to open %s file", t.pstrSuffix + 1);
            WexBackupRefuse(o, eWexErrorGeneric);
            WexBackupSetErrorInfo(WexBackupFailureOf(o), 3008, "Failed to open %s file", t.pstrSuffix + 1);
            WexBackupCheckerCloseRecords(o);
            return FALSE;
        }
        o->tRecords.*t.pField = oRecs;
    }
    if (WexBackupIsFixer(o)) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "This is a fixer operation");
        if (!WexBackupOpenMismatchRecords(o, strBase.c_str())) {
            WexServerLog(goParent, 0, eKtLogLevelError, "Failed to open mismatch record file");
            WexBackupRefuse(o, eWexErrorGeneric);
            WexBackupSetErrorInfo(WexBackupFailureOf(o), kLogicError, "Failed to open mismatch record file");
            WexBackupCheckerCloseRecords(o);
            return FALSE;
        }
    }
    return TRUE;
}

// Fields that are null are passed over, so this also serves a set-up that stopped halfway. The
// delete mark is set before the close, because the handle cannot be used afterwards.
void WexBackupCheckerCloseRecords(WexBackupContextO o)
{
    for (RecsO *po : {&o->tRecords.oRecsInodes, &o->tRecords.oRecsDirectories, &o->tRecords.oRecsDirectoryPaths}) {
        if (*po != nullptr) {
            RecsDeleteOnRelease(*po, TRUE);
            RecsClose(po);
        }
    }
}

// Works as an iterator over atRecords: nNextStreamRecord keeps the place between calls, and the
// caller sets it to 0 for a new entity. Records of another number or generation are passed over.
// The match is copied to tStreamRecord, and its side-file position goes into the fields for its
// kind.
BooleanT WexBackupSimulateStreamHeaderRead(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    const uint32_t ulInode = pt->bDirectory ? pt->tDirectory.ulInode : pt->tInode.ulInode;
    const uint32_t ulGeneration = pt->bDirectory ? pt->tDirectory.ulGeneration : pt->tInode.ulGeneration;
    // Cleared for each record, since the branches below set only some of the fields; an ACL's
    // attributes would otherwise carry over to the next stream.
    pt->tStreamHeader = WexBackupAPIStreamHeaderT{};
    while (pt->nNextStreamRecord < pt->atRecords.size()) {
        const WexHistoryInodeRecordV4S &t = pt->atRecords[pt->nNextStreamRecord++];
        if (t.ulInode != ulInode || t.ulGeneration != ulGeneration) {
            continue;
        }
        WexBackupAPIStreamHeaderT &s = pt->tStreamHeader;
        pt->tStreamRecord = t;
        switch (t.lStreamType) {
        case WEX_STREAM_TYPE_ENTRY: s.lStreamId = 1; break;
        case 5: s.lStreamId = 2; break;
        case WEX_STREAM_TYPE_ALTERNATE: s.lStreamId = 4; break;
        case 7: s.lStreamId = 5; break;
        case 8: s.lStreamId = 6; break;
        case 9: s.lStreamId = 7; break;
        case 10: s.lStreamId = 8; break;
        default:
            // A type without a case of its own gets id 3 and keeps its number in lStreamType,
            // except 11, 12 and those above 16: they get id 0 and type 0, which the caller traces
            // as unknown.
            s.lStreamId = t.lStreamType == 11 || t.lStreamType == 12 || t.lStreamType > 16 ? 0 : 3;
            s.lStreamType = s.lStreamId == 3 ? t.lStreamType : 0;
            break;
        }
        // ullCount_length has two meanings: a length in bytes for an ACL, a number of checksum
        // entries for a data stream. A link uses neither and has its own offset and length for the
        // target.
        if (t.lStreamType == WEX_STREAM_TYPE_ACL) {
            s.llSize = static_cast<int64_t>(t.ullCount_length);
            s.lAttributes = WEX_STREAM_FLAGS_ACL;
            pt->ullACLOffset = t.ullOffset;
            pt->ulACLLength = static_cast<uint32_t>(t.ullCount_length);
        } else if ((t.ulMode & WEX_MODE_TYPE_MASK) == S_IFLNK && t.lStreamType == WEX_STREAM_TYPE_ENTRY) {
            s.llSize = t.ulSpecialFileDataLength;
            pt->ullSpecialFileDataOffset = t.ullSpecialFileDataOffset;
            pt->ulSpecialFileDataLength = t.ulSpecialFileDataLength;
        } else {
            s.llSize = static_cast<int64_t>(t.ullSize);
            pt->ullRaidOffset = t.ullOffset;
            pt->ulRaidCount = static_cast<uint32_t>(t.ullCount_length);
        }
        return TRUE;
    }
    (void)o;
    return FALSE;
}

// Sends the stream that the last WexBackupSimulateStreamHeaderRead described, into the header the
// caller has started. Whatever is not an ACL or a link's target, an alternate stream included,
// goes out as checksums. The last round of checksums is left unflushed, so the caller can still
// set flags on its header.
BooleanT WexBackupOutputStreamDataFromHistory(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    const WexBackupAPIStreamHeaderT &s = pt->tStreamHeader;
    const bool bLink = s.lStreamId == 1 && (pt->tStreamRecord.ulMode & WEX_MODE_TYPE_MASK) == S_IFLNK;
    if (s.lStreamId == 3 || bLink) {
        /* A blob of the history's side files: the ACL or the link's target, as data blocks. */
        uint64_t ullOffset = bLink ? pt->ullSpecialFileDataOffset : pt->ullACLOffset;
        uint32_t ulLength = bLink ? pt->ulSpecialFileDataLength : pt->ulACLLength;
        if (ulLength == 0) {
            return TRUE;
        }
        const ByteT *pb = nullptr;
        void *oBlobs = bLink ? o->tSideFiles.oHistorySpecials : o->tSideFiles.oHistoryACLs;
        bool bRead = oBlobs != nullptr &&
                     (bLink ? WexBackupSpecialsEntryPosition(o, static_cast<WexSpecialsO>(oBlobs), ullOffset) &&
                                  WexBackupSpecialsEntryRead(&pb, ulLength, o, static_cast<WexSpecialsO>(oBlobs))
                            : WexBackupACLEntryPosition(o, static_cast<WexAclO>(oBlobs), ullOffset) &&
                                  WexBackupACLEntryRead(&pb, ulLength, o, static_cast<WexAclO>(oBlobs)));
        if (!bRead || pb == nullptr) {
            return WexBackupFail(o, bLink ? "Failed to read Special File Data" : "Failed to read ACL Data stream",
                                 kReadError, nullptr);
        }
        o->tOutput.ulFileStreamBlock = 0;
        return WexBackupOutputBytes(o, pb, ulLength);
    }
    WexHeaderO h = Header(o);
    // Set before the count is looked at, so the header of an empty file carries the flag too.
    h->lFlags |= WEX_HEADER_FLAG_CHECKSUMS;
    auto *c = o->tSideFiles.oHistoryRaidChecksums;
    uint32_t ulCount = pt->ulRaidCount;
    if (ulCount == 0) {
        return TRUE;
    }
    if (c == nullptr || !WexBackupChecksumEntryPosition(o, c, pt->ullRaidOffset, ulCount)) {
        return WexBackupFail(o, "Failed to position the raid checksum history file", kReadError, nullptr);
    }
    ByteT *pbBlock = Session(o)->atBuffer + WEX_STREAM_BLOCK;
    uint32_t ulLeft = ulCount;
    while (ulLeft > 0) {
        // With 512 entries to a block, 1100 entries make rounds of 512, 512 and 76. The flush runs
        // after the first two, and the 76 stay in the open header.
        uint32_t ulRound = ulLeft < kEntriesPerBlock ? ulLeft : kEntriesPerBlock;
        // Wiped for each round: a hole writes nothing into the block, so its 4 bytes must not
        // still hold a checksum of the round before.
        memset(pbBlock, 0, WEX_STREAM_BLOCK);
        // Fetched again, as the flush of the round before may have put another header in place,
        // and the hole marks must go with this round's block.
        h = Header(o);
        for (uint32_t i = 0; i < ulRound; ++i) {
            const ByteT *pbEntry = nullptr;
            if (!WexBackupChecksumEntryRead(&pbEntry, o, c) || pbEntry == nullptr) {
                return WexBackupFail(o, "Failed to read raid checksum history file", kReadError, nullptr);
            }
            // The first word tells a hole; otherwise the checksum is the 4 bytes from offset 5 of
            // the entry. The index counts within the round: entry 600 of a file, counted from 0,
            // is i = 88 of the second round and lands at byte 352 of the block.
            if (kt::GetLe32(pbEntry) == WEX_RAID_HOLE_BLOCK) {
                h->atHoles[i] = 1;
                h->ulHoleEntries++;
            } else {
                memcpy(pbBlock + 4 * i, pbEntry + 5, 4);
            }
        }
        o->tOutput.ulValidChecksumEntries += ulRound;
        WexBackupProcessChunk(o, pbBlock, static_cast<long>(4 * ulRound), nullptr);
        if (o->bInternalError) {
            return FALSE;
        }
        ulLeft -= ulRound;
        if (ulLeft > 0 && !WexBackupFlushChunk(o, FALSE)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Starts a header with the stream's attributes, then has WexBackupOutputStreamDataFromHistory fill
// it. The start must come first, since the numbers and data set afterwards belong to the header it
// makes current.
BooleanT WexBackupOutputExtendedAttributes(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    const WexBackupAPIStreamHeaderT &s = pt->tStreamHeader;
    uint32_t ulType = s.lStreamId == 3 ? static_cast<uint32_t>(s.lStreamType) : static_cast<uint32_t>(WEX_STREAM_TYPE_ALTERNATE);
    /* The types of the entity's earlier attribute streams stay named beside this one. */
    if (!WexBackupStartAttributeHeader(o, pt->bDirectory ? pt->tDirectory.ulInode : pt->tInode.ulInode, ulType,
                                       o->tOutput.bHasAcls, static_cast<uint32_t>(s.lAttributes),
                                       static_cast<uint64_t>(s.llSize))) {
        return o->bInternalError ? FALSE
                                 : WexBackupFail(o, "Failed to allocate the stream's attributes", kLogicError, nullptr);
    }
    WexHeaderO h = Header(o);
    h->ulInode = pt->tStreamRecord.ulStreamInode;
    h->ulGeneration = pt->tStreamRecord.ulStreamGeneration;
    o->tOutput.ulFileStreamBlock = 0;
    if (!WexBackupOutputStreamDataFromHistory(o, pt)) {
        return FALSE;
    }
    if (pt->bDirectory) {
        /* The stream goes out closed; the directory's own header follows in a header of its own that keeps the type bit. */
        if (!WexBackupFlushChunk(o, TRUE)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Walks the entity's records once and acts on each stream id. TRUE does not mean that something
// was sent: an entity without records is marked in bSkipFile instead, and a directory's data
// record is passed over.
BooleanT WexBackupOutputFileStreamsFromHistory(WexBackupContextO o, WexGetHistoryDataT *pt)
{
    o->tOutput.bHasAcls = FALSE;
    pt->nNextStreamRecord = 0;
    /* The names of a hard-linked file are records of its number: the one naming its data is its data stream. */
    if (const WexHistoryInodeRecordV4S *ptData = WexBackupOwnDataRecord(pt); ptData != nullptr) {
        auto itData = pt->atRecords.begin() + (ptData - pt->atRecords.data());
        auto itFirst = std::find_if(pt->atRecords.begin(), pt->atRecords.end(),
                                    [](const auto &t) { return t.lStreamType == WEX_STREAM_TYPE_ENTRY; });
        // The loop below takes the first entry record as the data, so the right one is moved there
        // and those between shift by one: entries E1, E2, E3 with the data in E3 become E3, E1,
        // E2. itFirst must not lie after itData, which holds when the data record is itself an
        // entry record.
        std::rotate(itFirst, itData, itData + 1);
    }
    const bool bDirectory = pt->bDirectory != FALSE;
    const uint32_t ulInode = bDirectory ? pt->tDirectory.ulInode : pt->tInode.ulInode;
    if (!bDirectory) {
        KtHulmTransferStatsExtO ptStats = o->tReport.oXferStatsExt;
        if (ptStats != nullptr) {
            WexSetCurFile(ptStats, o->tScan.ptRoot);
            ptStats->ullFilesXferSoFar++;
            ptStats->ullCurFileSize = static_cast<int64>(pt->tInode.ullSize);
        }
    }
    bool bAny = false;
    bool bData = false;
    while (WexBackupSimulateStreamHeaderRead(o, pt)) {
        bAny = true;
        const WexBackupAPIStreamHeaderT &s = pt->tStreamHeader;
        switch (s.lStreamId) {
        case 1:
            /* The data: the first one only (the further names of a hard-linked file are records of it too). */
            if (bData) {
                break;
            }
            bData = true;
            if (bDirectory) {
                break; /* its header comes from the directory merge */
            }
            pt->bOpenedFile = TRUE;
            if (!WexBackupOutputFileHeader(o, &pt->tInode, static_cast<uint64_t>(s.llSize))) {
                return FALSE;
            }
            /* The filer names the stream of its mismatches by this number. */
            Header(o)->oInode->ulStreamDirectoryInode = pt->tStreamRecord.ulStreamInode;
            if ((pt->tInode.ulMode & WEX_MODE_TYPE_MASK) != S_IFREG &&
                (pt->tInode.ulMode & WEX_MODE_TYPE_MASK) != S_IFLNK) {
                break; /* a device or a FIFO: no data */
            }
            if (!WexBackupOutputStreamDataFromHistory(o, pt)) {
                return FALSE;
            }
            break;
        case 3:
        case 4:
            if (!WexBackupOutputExtendedAttributes(o, pt)) {
                return FALSE;
            }
            break;
        // These ids are known but not sent, so they pass without the trace an unknown id gets.
        case 2:
        case 5:
        case 6:
        case 7:
        case 8:
            break;
        default:
            TraceMessageInline(3, 0, eTraceLevelNormal, "Unknown stream type %ld detected", static_cast<long>(s.lStreamId));
            break;
        }
    }
    if (o->bInternalError) {
        return FALSE;
    }
    // Only this entity is given up, with a warning; TRUE lets the transfer go on.
    if (!bAny) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Error, no streams found for Inode %ld", static_cast<long>(ulInode));
        pt->bSkipFile = TRUE;
        return TRUE;
    }
    if (bDirectory) {
        return TRUE;
    }
    if (!bData) {
        pt->bOpenedFile = TRUE;
        if (!WexBackupOutputFileHeader(o, &pt->tInode, 0)) {
            return FALSE;
        }
    }
    // Can be set only now: until the loop has ended, a further stream may start a header of its
    // own, and the flag belongs on the entity's last one.
    Header(o)->lFlags |= WEX_HEADER_FLAG_COMPLETE;
    WexBackupCheckerPoll(o);
    return o->bInternalError ? FALSE : TRUE;
}

BooleanT WexBackupCheckerPhaseTwo(WexBackupContextO o)
{
    TraceMessageInline(1, 0, eTraceLevelNormal, "--------------- Checker streams ------------------");
    o->lPhase = WEX_PHASE_OUTPUT;
    /* A check sends what the history holds: nothing of this agent's own files is made. */
    o->tSupportFiles.lDbBackupLevel = 0;
    o->tSupportFiles.bSendKorbFile = FALSE;
    if (!WexSimulateDirectoryScan(o)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Simulated directory scan failed");
        o->bInternalError = TRUE;
        return FALSE;
    }
    // The order of the table is the order of the stream. Special and regular files come from one
    // function, told apart by the pass number 1 or 2, with the middle header between them.
    const WexBackupStepT aSteps[] = {
        {[](WexBackupContextO x) {
             const WexBackupFailureT tFailure = WexBackupFailureOf(x);
             return WexBackupSort(&tFailure, "Failed to sort directory paths by index", x->tRecords.oRecsDirectoryPaths,
                                  WexCompareDirectoryPathsByIndex);
         },
         "Failed to sort directory paths by index"},
        {WexBackupExtractDirectories, "Failed to extract directories"},
        {WexBackupOutputUpdatedDirectories, "Failed to send directory data"},
        {[](WexBackupContextO x) { return WexBackupOutputUpdatedFiles(x, 1); }, "Failed to send special file data"},
        {WexBackupOutputMiddle, "Failed to send mid-stream header"},
        {[](WexBackupContextO x) { return WexBackupOutputUpdatedFiles(x, 2); }, "Failed to send file data"},
        {[](WexBackupContextO x) { return WexBackupFlushChunk(x, TRUE); }, "Failed to flush stream"},
    };
    BooleanT bOk = WexBackupRunSteps(o, aSteps, sizeof aSteps / sizeof aSteps[0]);
    // Runs after a failed step as well, which is why the result is held in bOk first.
    WexBackupClearDirInodes();
    return bOk;
}

BooleanT WexBackupCheckerEnd(WexBackupContextO o)
{
    TraceMessageInline(2, 0, eTraceLevelNormal, "Sending end of checksums packet");
    // The header that phase two's last flush left current is turned into the end packet, with its
    // flags cleared so that none set earlier go out with it.
    Header(o)->eType = eWexHeaderEndOfChecksums;
    Header(o)->lFlags = 0;
    if (!WexBackupFlushChunk(o, TRUE)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to send end of checksums packet");
        return FALSE;
    }
    if (!WexBackupIsFixer(o)) {
        return TRUE;
    }
    // Reads are not watched while the checksums go out, so watching has to be on before the wait,
    // or no notice would come in.
    if (!WexServerReadsWatched(Session(o))) {
        WexServerWatchReads(Session(o), TRUE);
    }
    return WexBackupCheckForMismatchs(o, WexBackupMismatchWaitSeconds(), TRUE);
}

// The 1 is the limit in seconds for one notice to come through as a message. The FALSE asks only
// for notices that are already waiting, so the stream is not held up for later ones.
void WexBackupCheckerPoll(WexBackupContextO o)
{
    if (WexBackupIsFixer(o) && !o->bInternalError) {
        WexBackupCheckForMismatchs(o, 1, FALSE);
    }
}
