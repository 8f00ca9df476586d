/*
 * wexblockinc.cpp - block-level incremental sending (see wexblockinc.h):
 * the per-block loop over a run of stream bytes in the chunk, the stream
 * start of the block counters, and the repair rule of appliance bug 137685.
 */
#include "wexblockinc.h"

#include <cstring>
#include <vector>

#include "cfg.h"
#include "coding.h"
#include "msgapi.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexchecksum.h"
#include "wexdigestpool.h"
#include "wexhistory.h"
#include "wexserver.h"
#include "wexsidefiles.h"

// Stream bytes enter through WexBackupProcessChunk, and holes that were not read through
// WexBackupProcessHoles; both hand one block at a time to ProcessBlock, which decides whether it
// is sent, writes its side-file entries and packs it. WexBackupBlockStreamStart has to run before
// the first block of a stream, because it sets the counters and the positions in the old files
// that ProcessBlock then moves on in step. The forced-send decision made by
// WexBackupHandleBug137685BliFix travels along as a small struct whose byte count ProcessBlock
// runs down. All state is in the backup context, and bInternalError there stops the block loops.
KT_TRACE_MODULE("WEXBLI")

namespace {

WexHeaderO Header(WexBackupContextO o) { return o->tOutput.oWexHeader; }
WexContextO Session(WexBackupContextO o) { return o->oWexContext; }
WexChecksumO C(void *p) { return static_cast<WexChecksumO>(p); }

// The added 1 steps over the first block of the buffer, which is not a data block. There is no
// range check here: callers keep ulBlock within the chunk.
ByteT *DataBlock(WexBackupContextO o, uint32_t ulBlock)
{
    return Session(o)->atBuffer + WEX_STREAM_BLOCK * (1 + static_cast<size_t>(ulBlock));
}

// A missing session or request reads as no options set, so callers can test a bit directly.
uint32_t RequestOptions(WexBackupContextO o)
{
    WexContextO oWex = Session(o);
    return oWex != nullptr && oWex->oRequest != nullptr ? static_cast<uint32_t>(oWex->oRequest->lOptions) : 0;
}

// The whole block must equal the pattern. A tHole pattern shorter than one block is passed over
// for the zero block, since memcmp would read past its end.
bool IsHole(WexBackupContextO o, const ByteT *pb)
{
    static const ByteT kZero[WEX_STREAM_BLOCK] = {};
    const void *pHole =
        o->tOutput.tHole.pData != nullptr && o->tOutput.tHole.lSize >= static_cast<long>(WEX_STREAM_BLOCK)
            ? o->tOutput.tHole.pData
            : kZero;
    return memcmp(pb, pHole, WEX_STREAM_BLOCK) == 0;
}

/*
 * The digest of the block against the base history's: FALSE when the
 * block is to be sent.  Both old entries are read so that the two history
 * files stay on the same entry.
 */
bool Unchanged(WexBackupContextO o, const ByteT *pbDigest)
{
    // Kept in a flag instead of returning at once, because the digest entry below must still be
    // read for this block.
    bool bResend = false;
    if (o->tSideFiles.bHistCompareDataPresent && o->tSideFiles.oHistoryRaidChecksums != nullptr) {
        const ByteT *pbRaid = nullptr;
        if (WexBackupChecksumEntryRead(&pbRaid, o, o->tSideFiles.oHistoryRaidChecksums) &&
            pbRaid[WEX_RAID4_OFFSET_INVALIDATED] == 1) {
            TraceMessageInline(1, 0, eTraceLevelVerbose, "Checksum entry invalid flag set. Resending block");
            bResend = true;
        }
    }
    const ByteT *pbOld = nullptr;
    // Without an old digest there is nothing to compare with, so the block counts as changed.
    if (!WexBackupChecksumEntryRead(&pbOld, o, o->tSideFiles.oHistoryChecksums)) {
        return false;
    }
    return !bResend && memcmp(pbOld, pbDigest, WEX_CHECKSUM_128_SIZE) == 0;
}

// Steps over one entry of an old file for a block that is sent without comparison. Without the
// step the next block would be compared with this block's digest.
void SkipOldEntry(WexChecksumO c)
{
    if (c != nullptr) {
        c->ulCheckEntry++;
    }
}

/*
 * What a 4096-byte block of zeros gives, computed once: a hole that is
 * not read has these digests, and its entries are written as a read
 * block of zeros would have them.
 */
struct ZeroBlockS {
    ByteT abDigest[WEX_CHECKSUM_128_SIZE];
    WexBackupRaid4ChecksumT tRaid;
};
const ZeroBlockS &ZeroBlock()
{
    // The lambda runs on the first call; later calls return the same object, so the reference
    // stays valid for the whole process.
    static const ZeroBlockS t = [] {
        static const ByteT kZero[WEX_STREAM_BLOCK] = {};
        ZeroBlockS z{};
        WexChecksumGet128Bit(kZero, WEX_STREAM_BLOCK, z.abDigest);
        CalculateRaid4Checksum(kZero, WEX_STREAM_BLOCK, &z.tRaid);
        return z;
    }();
    return t;
}

// Must run before ProcessBlock advances ulFileStreamBlockCount, as the entry carries the number of
// the current block: 0 for the first block of a fresh stream. A hole carries the marker
// WEX_RAID_HOLE_BLOCK in place of its number, and bytes that are not filled stay zero.
void AppendRaidEntry(WexBackupContextO o, const WexBackupRaid4ChecksumT &tSum, bool bHole)
{
    ByteT ab[WEX_CHECKSUM_RAID_SIZE] = {};
    kt::PutLe32(ab + WEX_RAID4_OFFSET_BLOCK_NUMBER, bHole ? WEX_RAID_HOLE_BLOCK : o->tSideFiles.ulFileStreamBlockCount);
    ab[WEX_RAID4_OFFSET_INVALIDATED] = tSum.tInvalidated;
    memcpy(ab + WEX_RAID4_OFFSET_CHECKSUM, tSum.atChecksum, sizeof tSum.atChecksum);
    WexBackupChecksumEntryWrite(o, o->tSideFiles.oRaidChecksums, ab);
}

/*
 * One block of a stream: its digests against the old ones, its entries in
 * the new side files, its place in the chunk when it is sent, the
 * counters.  pb is the block in the chunk buffer, or NULL for a hole that
 * was not read (its digests are the zero block's).
 */
void ProcessBlock(WexBackupContextO o, ByteT *pb, bool bHole, WexBug137685FixT *ptBliFix,
                  const WexBlockDigestT *ptDone = nullptr)
{
    WexHeaderO h = Header(o);
    const bool bSendAll = ptBliFix != nullptr && ptBliFix->bSendAllBlocks;
    const bool bLastAlways = ptBliFix != nullptr && ptBliFix->bAlwaysSendLastBlock;
    const bool bAcl = o->tOutput.lStreamType == WEX_STREAM_TYPE_ACL;
    const bool bBaseline = o->lType == WEX_TRANSFER_BASELINE;
    // Sending is the default; only a successful comparison with an old digest can turn it off.
    // Without bComputeChecksums each block is therefore sent.
    bool bSend = true;
    if (o->tSideFiles.bComputeChecksums) {
        ByteT abDigest[WEX_CHECKSUM_128_SIZE];
        // Results from the digest workers come first, then the bytes themselves, then the zero
        // block for a hole that was not read.
        if (ptDone != nullptr) {
            memcpy(abDigest, ptDone->abDigest, sizeof abDigest);
        } else if (pb != nullptr) {
            WexChecksumGet128Bit(pb, WEX_STREAM_BLOCK, abDigest);
        } else {
            memcpy(abDigest, ZeroBlock().abDigest, sizeof abDigest);
        }
        if (WexBackupApplyBLIToBlock(o)) {
            WexChecksumO oOld = o->tSideFiles.oHistoryChecksums;
            // llFileSize still includes this block, so 4096 or less means it is the last one. A
            // 10000-byte stream shows 10000, 5904 and 1808 at its three blocks, and the third is
            // forced; with 8192 bytes it is the second, at exactly 4096.
            const bool bForcedLast = bLastAlways && ptBliFix->llFileSize <= static_cast<int64_t>(WEX_STREAM_BLOCK);
            // A block at or past the old entry count has no counterpart and is sent: with 3 old
            // entries, blocks 0 to 2 are compared and block 3 is not. When all blocks are sent,
            // the old entries are neither read nor skipped.
            if (o->tSideFiles.bCompareChecksums && !bSendAll && !bForcedLast && oOld != nullptr &&
                o->tSideFiles.ulFileStreamCheckBlock < oOld->ulCheckCount) {
                bSend = !Unchanged(o, abDigest);
            } else if (bForcedLast) {
                SkipOldEntry(oOld);
                if (o->tSideFiles.bHistCompareDataPresent) {
                    SkipOldEntry(o->tSideFiles.oHistoryRaidChecksums);
                }
            }
        }
        // ACL streams leave no entry in either new side file, which matches
        // WexBackupBlockStreamStart taking no positions for them.
        if (!bAcl) {
            WexBackupChecksumEntryWrite(o, o->tSideFiles.oChecksums, abDigest);
        }
    }
    // Independent of the digests: the verification entry is written even when bComputeChecksums is
    // off, and for unsent blocks too.
    if (o->tSideFiles.bGenerateHistCompareData && !bAcl) {
        WexBackupRaid4ChecksumT tSum{};
        if (ptDone != nullptr) {
            tSum = ptDone->tRaid;
        } else if (pb != nullptr) {
            CalculateRaid4Checksum(pb, WEX_STREAM_BLOCK, &tSum);
        } else {
            tSum = ZeroBlock().tRaid;
        }
        AppendRaidEntry(o, tSum, bHole);
    }
    o->tSideFiles.ulFileStreamBlockCount++;
    // After an internal error the block is not packed, but the counters further down still
    // advance.
    if (bSend && !o->bInternalError) {
        if (!bHole) {
            // Sent blocks are packed without gaps. If the middle one of three blocks is unchanged,
            // the first stays where it is and the third moves down into the second place. Until a
            // block has been left out, source and target are the same and nothing is copied.
            ByteT *pbTarget = DataBlock(o, o->tOutput.ulChunkBlock);
            if (pbTarget != pb) {
                memmove(pbTarget, pb, WEX_STREAM_BLOCK);
            }
            o->tOutput.ulChunkBlock++;
        } else if (!bBaseline) {
            // The hole mark uses the same index as the entry written just below, so it has to be
            // set before ulValidDataEntries is incremented. The hole takes an entry but no data
            // block: two data blocks and one hole give three entries and a ulChunkBlock of 2.
            h->atHoles[h->ulValidDataEntries] = 1;
            h->ulHoleEntries++;
        }
        if (!(bHole && bBaseline)) {
            kt::PutLe32(h->atData + 4 * h->ulValidDataEntries, o->tOutput.ulFileStreamBlock);
            h->ulValidDataEntries++;
        }
    }
    // Moves for unsent blocks and baseline holes as well, so the next entry carries its true
    // position in the stream.
    o->tOutput.ulFileStreamBlock++;
    o->tSideFiles.ulFileStreamCheckBlock++;
    if (ptBliFix != nullptr) {
        // Falls below zero after a partial last block: 1808 becomes -2288. Later tests only ask
        // for 4096 or less, so a negative value does no harm.
        ptBliFix->llFileSize -= WEX_STREAM_BLOCK;
    }
}

/* An abort from the listener stops a large file in the middle. */
void PollAbort(WexBackupContextO o)
{
    // The poll is made only when a message is waiting. It runs once per run of blocks, not per
    // block, and the flag it sets stops the next loop.
    if (MsgPending() && !MsgWaitPoll()) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Got fatal message during file transfer");
        o->bInternalError = TRUE;
        WexBackupSetErrorInfo(WexBackupFailureOf(o), WEX_ERROR_SIDE_OTHER, "Got fatal message during file transfer");
    }
}

/* A chunk of verification checksums: one data block, one entry per 4-byte checksum. */
void ProcessVerificationChunk(WexBackupContextO o, ByteT *pb, long lLength)
{
    WexHeaderO h = Header(o);
    uint32_t ulCount = static_cast<uint32_t>(lLength) / 4;
    // Both limits are checked before anything is written: the checksums must fit one data block,
    // and their block numbers must fit the rest of the header's table.
    if (lLength > static_cast<long>(WEX_STREAM_BLOCK) || h->ulValidDataEntries + ulCount > WEX_STREAM_MAX_DATA_BLOCKS) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Too many verification checksums for one chunk");
        o->bInternalError = TRUE;
        return;
    }
    // The rest of the block is cleared so that bytes left from earlier use of the buffer do not go
    // out with it.
    memset(pb + lLength, 0, WEX_STREAM_BLOCK - static_cast<size_t>(lLength));
    ByteT *pbTarget = DataBlock(o, o->tOutput.ulChunkBlock);
    if (pbTarget != pb) {
        memmove(pbTarget, pb, WEX_STREAM_BLOCK);
    }
    o->tOutput.ulChunkBlock++;
    // The stream block number advances once per checksum here, not once per data block: 40 bytes
    // starting at block 100 write the numbers 100 to 109.
    for (uint32_t i = 0; i < ulCount; i++) {
        kt::PutLe32(h->atData + 4 * (h->ulValidDataEntries + i), o->tOutput.ulFileStreamBlock++);
    }
    h->ulValidDataEntries++;
}

} // namespace

BooleanT WexBackupApplyBLIToBlock(WexBackupContextO o)
{
    if (o == nullptr) {
        return FALSE;
    }
    if (o->tOutput.lStreamType == WEX_STREAM_TYPE_ACL) {
        TraceMessageInline(1, 0, eTraceLevelHiVerbose, "Do not apply BLI to ACLS");
        return FALSE;
    }
    return TRUE;
}

void WexBackupProcessChunk(WexBackupContextO o, void *pBuffer, long lLength, WexBug137685FixT *ptBliFix)
{
    WexHeaderO h = Header(o);
    ByteT *pbIn = static_cast<ByteT *>(pBuffer);
    // The current header's flag selects the path, so the header must be set up before its data
    // arrives. An ordinary run of length zero does nothing but poll for an abort.
    if ((h->lFlags & WEX_HEADER_FLAG_CHECKSUMS) != 0) {
        ProcessVerificationChunk(o, pbIn, lLength);
    } else if (lLength > 0) {
        /*
         * The run's digests first, all at once on the digest workers (wexdigestpool.h), from the blocks as
         * read: a block moves only to a place before it, over blocks already taken.
         */
        const size_t nBlocks = (static_cast<size_t>(lLength) + WEX_STREAM_BLOCK - 1) / WEX_STREAM_BLOCK;
        // 10000 bytes make 3 blocks with a tail of 1808, and 2288 bytes are cleared after it. This
        // comes before the digests, which cover whole blocks, and the buffer must have room up to
        // the block boundary.
        const size_t nTail = static_cast<size_t>(lLength) % WEX_STREAM_BLOCK;
        if (nTail != 0) {
            memset(pbIn + lLength, 0, WEX_STREAM_BLOCK - nTail);
        }
        // These two conditions must match those in ProcessBlock, which takes the digest or the
        // verification checksum from ptDone without asking whether it was computed.
        const bool bDigest = o->tSideFiles.bComputeChecksums != FALSE;
        const bool bRaid = o->tSideFiles.bGenerateHistCompareData && o->tOutput.lStreamType != WEX_STREAM_TYPE_ACL;
        // Kept between calls and only ever grown, to save an allocation per run. Entries past
        // nBlocks may be left from an earlier run, and two calls must not run at the same time.
        static std::vector<WexBlockDigestT> svDone;
        const WexBlockDigestT *ptDone = nullptr;
        if (bDigest || bRaid) {
            if (svDone.size() < nBlocks) {
                svDone.resize(nBlocks);
            }
            WexDigestBlocks(pbIn, nBlocks, bDigest, bRaid, svDone.data());
            ptDone = svDone.data();
        }
        for (size_t i = 0; i < nBlocks && !o->bInternalError; i++) {
            ByteT *pb = pbIn + i * WEX_STREAM_BLOCK;
            // A padded last block is not tested for holes, because part of its zeros is padding
            // and not stream content. It goes through as data even when it is all zeros.
            const bool bPadded = nTail != 0 && i + 1 == nBlocks;
            ProcessBlock(o, pb, o->tOutput.bTestForHoles && !bPadded && IsHole(o, pb), ptBliFix,
                         ptDone != nullptr ? ptDone + i : nullptr);
        }
    }
    PollAbort(o);
}

uint64_t WexBackupProcessHoles(WexBackupContextO o, uint64_t ullBlocks, WexBug137685FixT *ptBliFix)
{
    WexHeaderO h = Header(o);
    const bool bBaseline = o->lType == WEX_TRANSFER_BASELINE;
    uint64_t ullDone = 0;
    /* Outside a baseline a hole that is sent takes an entry: no further than the header has room. */
    while (ullDone < ullBlocks && !o->bInternalError &&
           (bBaseline || h->ulValidDataEntries < WEX_STREAM_MAX_DATA_BLOCKS)) {
        // With a null block pointer ProcessBlock uses the zero block's digests, and bHole being
        // true keeps it from copying from that pointer.
        ProcessBlock(o, nullptr, true, ptBliFix);
        ++ullDone;
    }
    PollAbort(o);
    return ullDone;
}

BooleanT WexBackupHandleBug137685BliFix(WexBug137685FixT *ptFix, WexBackupContextO o, long eType, int64_t llFileSize)
{
    if (ptFix == nullptr) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "ERROR - bad args to 137685 fix code");
        if (o != nullptr) {
            o->bInternalError = TRUE;
        }
        return FALSE;
    }
    *ptFix = WexBug137685FixT{};
    if (o == nullptr || o->lType != WEX_TRANSFER_UPDATE) {
        TraceMessageInline(1, 0, eTraceLevelHiVerbose, "Not an update");
        return FALSE;
    }
    // Set before the decisions below, so the count is right whichever of them applies and also
    // when the result is FALSE.
    ptFix->llFileSize = llFileSize;
    // Tested before the request option: a repair transfer sends all blocks even when the request
    // asks for the new BLI.
    if (o->tUpdate.bDoRepairFix) {
        ptFix->bSendAllBlocks = TRUE;
        return TRUE;
    }
    if ((RequestOptions(o) & WEX_REQUEST_OPTION_NEW_BLI) != 0) {
        return FALSE;
    }
    // The remaining choice goes by stream type: an entry stream has its last block forced, an
    // alternate stream all of its blocks, and other types are compared as usual.
    if (eType == WEX_STREAM_TYPE_ENTRY) {
        ptFix->bAlwaysSendLastBlock = TRUE;
        return TRUE;
    }
    if (eType == WEX_STREAM_TYPE_ALTERNATE) {
        ptFix->bSendAllBlocks = TRUE;
        return TRUE;
    }
    return FALSE;
}

BooleanT WexBackupDecide137685RepairFix(WexBackupContextO o, BooleanT bConfigured)
{
    // The mark outranks both the setting and the request option, so a relationship already
    // repaired is not sent in full again.
    if (o->tUpdate.bBliHasBeenFixed) {
        TraceMessageInline(1, 0, eTraceLevelVerbose, "Bli repair fix already done and marked in DB");
        return FALSE;
    }
    if (!bConfigured && (RequestOptions(o) & WEX_REQUEST_OPTION_REPAIR_137685) == 0) {
        return FALSE;
    }
    WexContextO oWex = Session(o);
    WexRequestO oRequest = oWex != nullptr ? oWex->oRequest : nullptr;
    // Keeps null pointers away from the %s conversions of the log line.
    auto Text = [](const char *p) { return p != nullptr ? p : "(null)"; };
    WexServerLog(goParent, 0, eKtLogLevelInformation,
                 "%s %s:%s. Starting repair transfer backup. (See Dromley bug 137685 for details)",
                 Text(oRequest != nullptr ? oRequest->pstrSource : nullptr),
                 Text(oRequest != nullptr ? oRequest->pstrFiler : nullptr),
                 Text(oRequest != nullptr ? oRequest->pstrPath : nullptr));
    return TRUE;
}

BooleanT WexBackupProcessUserDefined137685RepairFix(WexBackupContextO o)
{
    BooleanT b = FALSE;
    // A setting that cannot be read counts as off; the request option can still start the repair.
    if (!CfgGetBoolean(&b, "ketterow.cfg", "Dromley", "BUGFIX137685", FALSE)) {
        b = FALSE;
    }
    return WexBackupDecide137685RepairFix(o, b);
}

BooleanT WexBackupFileChangedAfter137685FixDate(const WexInodeRecordS *ptInode)
{
    // The comparison is strict: 1078099199 gives FALSE and 1078099200 gives TRUE.
    return ptInode != nullptr && static_cast<long>(ptInode->ulLastWriteTime) > WEX_BUG137685_FIX_DATE ? TRUE : FALSE;
}

BooleanT WexBackupBlockStreamStart(WexBackupContextO o, long lStreamType, uint32_t ulResumeBlocks,
                                   uint64_t ullOldOffset, uint32_t ulOldCount, uint64_t *pullFirstEntry)
{
    // All three counters start at the resume point, so after 100 blocks already sent the next one
    // is numbered 100 in the data entries and in the verification entries.
    o->tOutput.ulFileStreamBlock = ulResumeBlocks;
    o->tSideFiles.ulFileStreamCheckBlock = ulResumeBlocks;
    o->tSideFiles.ulFileStreamBlockCount = ulResumeBlocks;
    // Hole testing is off after this call; a caller that wants it has to turn it on afterwards.
    o->tOutput.bTestForHoles = FALSE;
    o->tOutput.lStreamType = static_cast<int32_t>(lStreamType);
    // These streams use no side-file entries, so the old files are not positioned and
    // *pullFirstEntry is left as it was.
    if (o->lType == WEX_TRANSFER_CHECKER || lStreamType == WEX_STREAM_TYPE_ACL ||
        !(o->tSideFiles.bComputeChecksums || o->tSideFiles.bGenerateHistCompareData)) {
        return !o->bInternalError;
    }
    // Either new file can give the position, since both get one entry for each block when both are
    // written.
    WexChecksumO oNew = o->tSideFiles.oChecksums != nullptr ? o->tSideFiles.oChecksums : o->tSideFiles.oRaidChecksums;
    if (pullFirstEntry != nullptr) {
        *pullFirstEntry = WexChecksumPosition(oNew);
    }
    // The entry counts are per stream, so they start again at zero in whichever new files exist.
    for (void *p : {o->tSideFiles.oChecksums, o->tSideFiles.oRaidChecksums}) {
        if (p != nullptr) {
            C(p)->ulCheckCount = 0;
        }
    }
    /* A resumed stream's old entries are skipped as far as the blocks already sent, within the old count. */
    uint32_t ulCount = ulResumeBlocks < ulOldCount ? ulOldCount : 0;
    // With old entries at offset 2000, an old count of 500 and 100 blocks resumed, reading starts
    // at 2100 with a count of 500. The count is not reduced to 400, because ulFileStreamCheckBlock
    // also starts at 100. Resuming at 600 gives a count of 0, so nothing is compared.
    if (o->tSideFiles.bComputeChecksums) {
        WexBackupChecksumEntryPosition(o, o->tSideFiles.oHistoryChecksums, ullOldOffset + ulResumeBlocks, ulCount);
    }
    if (o->tSideFiles.bHistCompareDataPresent) {
        WexBackupChecksumEntryPosition(o, o->tSideFiles.oHistoryRaidChecksums, ullOldOffset + ulResumeBlocks, ulCount);
    }
    // Positioning errors show up only through bInternalError, and an error set before this call
    // also gives FALSE.
    return !o->bInternalError;
}
