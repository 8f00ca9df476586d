/*
 * wexbackupout.cpp - a backup's chunk output: the flush of the current
 * header with its data blocks, the start header with the start reply, the
 * error reply, the discard header and directory records.  The header's
 * bytes are written by the stream encoder (wexstream.h); the compression
 * is wexcompress.cpp's, the status and error record wexstatus.cpp's.
 */
#include "wexbackup.h"

#include <cstring>
#include <string>

#include "cfg.h"
#include "msgapi.h"
#include "net.h"
#include "timebase.h"
#include "timeconv.h"
#include "trace.h"
#include "wexacls.h"
#include "wexsnapshot.h"

// Collects a backup's output in the session buffer, with the header in its first block and data
// blocks after it, and sends it chunk by chunk. Producers set up the current header and fill data
// blocks, then WexBackupFlushChunk completes the header, encodes it, hands the chunk to SendChunk
// and prepares the next header. The start and discard functions flush first and leave their own
// header pending, so it goes out with a later flush. Once bInternalError is set no further chunk
// is sent. The error reply bypasses this path and overwrites the buffer directly.
KT_TRACE_MODULE("WEXOUT")

namespace {

// One set for the whole process, shared by the backup contexts. A null member means that hook is
// skipped, which is also the initial state.
WexBackupStreamHooksT gtHooks = {};

/* The network failure a flush records when nothing could be sent. */
constexpr const char *kSendFailure = "Encountered network error in transmitting the data";

WexContextO Session(WexBackupContextO o) { return o->oWexContext; }

// Fetch the header again after a flush: NewHeader may have released the object this returned
// before.
WexHeaderO Header(WexBackupContextO o) { return o->tOutput.oWexHeader; }

// The header occupies the first block of the buffer, so data block 0 starts one WEX_STREAM_BLOCK
// in and data block 2 starts three in.
ByteT *DataBlock(WexBackupContextO o, uint32_t ulBlock)
{
    return Session(o)->atBuffer + WEX_STREAM_BLOCK * (1 + static_cast<size_t>(ulBlock));
}

// The type alone is not enough: an inode header without its inode object counts as neither file
// nor directory, so the caller leaves it unprepared.
bool IsRegularFile(const WexHeaderS *pt)
{
    return pt->eType == eWexHeaderInode && pt->oInode != nullptr && pt->oInode->ulFileType == WEX_FILE_TYPE_REGULAR;
}

bool IsDirectory(const WexHeaderS *pt)
{
    return pt->eType == eWexHeaderInode && pt->oInode != nullptr && pt->oInode->ulFileType == WEX_FILE_TYPE_DIRECTORY;
}

/* A new current header: the restart number in force, the attribute types of the old one unless it completed its entity. */
bool NewHeader(WexBackupContextO o, const WexHeaderS *ptOld)
{
    // The new header is allocated before the old one is released, so a failed allocation leaves
    // the current header in place. ptOld may be that same current header, which is why its fields
    // are read before the release below.
    WexHeaderO oNew = WexHeaderNew();
    if (oNew == nullptr) {
        return false;
    }
    oNew->eRestart = o->tCheckpoint.ulRestart;
    if (ptOld != nullptr && (ptOld->lFlags & WEX_HEADER_FLAG_COMPLETE) == 0) {
        oNew->ulAttributeTypes = ptOld->ulAttributeTypes;
    }
    if (o->tOutput.oWexHeader != nullptr) {
        ObjRelease(o->tOutput.oWexHeader);
    }
    o->tOutput.oWexHeader = oNew;
    return true;
}

/* Step 3: what the type adds before the block is written. */
void PrepareHeader(WexBackupContextO o, WexHeaderO h, bool bLast)
{
    // Only stream and inode headers carry the LAST mark; the other types go out without it even
    // when bLast is set.
    if (h->eType == eWexHeaderStream || h->eType == eWexHeaderInode) {
        if (bLast) {
            h->lFlags |= WEX_HEADER_FLAG_LAST;
        }
    }
    // The restart number may have moved on since the header was created, so a regular file takes
    // the one in force at the time of the flush.
    if (IsRegularFile(h)) {
        h->eRestart = o->tCheckpoint.ulRestart;
    } else if (IsDirectory(h) && o->tOutput.lChunkOffset > 0) {
        // A partly filled directory block has to be closed and counted before the caller reads the
        // counts. With two full blocks and some records in the third, ulChunkBlock goes from 2 to
        // 3 and all three are announced. An offset of 0 means the block holds no records and
        // nothing is added.
        WexDirectoryBlockClose(DataBlock(o, o->tOutput.ulChunkBlock), static_cast<size_t>(o->tOutput.lChunkOffset));
        o->tOutput.ulChunkBlock++;
        h->ulValidDataEntries++;
        o->tOutput.lChunkOffset = 0;
    }
}

/* Step 10: the counts start again; the header is renewed or kept as a continuation. */
bool NextHeader(WexBackupContextO o, bool bLast)
{
    o->tOutput.ulChunkBlock = 0;
    o->tOutput.lChunkOffset = 0;
    WexHeaderO h = Header(o);
    // After the last chunk, or when there is no header yet, a fresh one is made. Otherwise the
    // same header continues: type, inode and remaining flags stay, while holes, entry count and
    // the FIRST and LAST marks are cleared because they belong to the chunk just handled.
    if (bLast || h == nullptr) {
        return NewHeader(o, h);
    }
    memset(h->atHoles, 0, sizeof h->atHoles);
    h->ulHoleEntries = 0;
    h->ulValidDataEntries = 0;
    h->lFlags &= ~(WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST);
    return true;
}

/* Steps 6 to 9: change log, compression, send, counters, status; FALSE when the chunk did not go out. */
bool SendChunk(WexBackupContextO o, uint32_t ulDataBlocks)
{
    WexContextO oWex = Session(o);
    int64 llStart = o->tReport.bStats ? TimeNowAsInt64() : 0;
    // The hook runs before compression, while the buffer still holds the plain header and data
    // blocks.
    if (gtHooks.pfnChangeLogChunk != nullptr) {
        gtHooks.pfnChangeLogChunk(o, ulDataBlocks);
    }
    // The extra block is the header. With 4 data blocks 5 go out; if compression leaves ulLeft at
    // three blocks' worth of bytes, only 3 do.
    uint32_t ulSendBlocks = 1 + ulDataBlocks;
    if (oWex->bUseCompression) {
        if (WexBackupDoCompression(oWex, &o->tCompress, &o->tOutput, &o->tSupportFiles)) {
            ulSendBlocks = oWex->ulLeft / WEX_STREAM_BLOCK;
        } else {
            o->bInternalError = TRUE;
            WexBackupReportError(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, WEX_ERROR_CODE_COMPRESSION,
                                 "Encountered error in compressing the data");
        }
    }
    // An error raised earlier, by the compression or before this flush, also keeps the chunk from
    // being sent.
    if (o->bInternalError || !WexOutputData(oWex, static_cast<long>(ulSendBlocks))) {
        o->bInternalError = TRUE;
        WexBackupReportError(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, WEX_ERROR_CODE_NETWORK,
                             kSendFailure);
        return false;
    }
    // The two counters advance differently: ulStreamBlock by the uncompressed size,
    // ulCompStreamBlock by what was really sent. In the example of 5 blocks compressed to 3 they
    // grow by 5 and 3. Both move only after a successful send.
    o->tOutput.ulStreamBlock += 1 + ulDataBlocks;
    o->tCompress.ulCompStreamBlock += ulSendBlocks;
    int32_t lNow = static_cast<int32_t>(TimeNow());
    // Limits status updates: one made at time 100 sets the next for 110, and chunks sent before
    // then leave the status alone.
    if (lNow >= o->tReport.lNextStatus) {
        WexBackupSetHulmStatus(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, eKtStatusTransferring);
        o->tReport.lNextStatus = lNow + 10;
    }
    if (o->tReport.bStats) {
        o->tReport.llFlushTime += TimeNowAsInt64() - llStart;
    }
    return true;
}

const char *Text(const char *pstr)
{
    return pstr != nullptr ? pstr : "";
}

} // namespace

// Returns a copy, so a caller can keep the present hooks and put them back later with
// WexBackupSetStreamHooks.
WexBackupStreamHooksT WexBackupGetStreamHooks() { return gtHooks; }

// Replaces the whole set, not single hooks; a null pointer clears them all.
void WexBackupSetStreamHooks(const WexBackupStreamHooksT *ptHooks)
{
    gtHooks = ptHooks != nullptr ? *ptHooks : WexBackupStreamHooksT{};
}

// Sends the pending chunk and leaves a header ready for the next one; bLast tells whether the
// current entity ends here. A missing header or one of type none sends nothing, yet the counts are
// still reset and, with bLast, a new header is made. A TRUE result therefore means that a current
// header exists if bLast was set, which the discard and start functions rely on. Once
// bInternalError is set the result is FALSE.
BooleanT WexBackupFlushChunk(WexBackupContextO o, BooleanT bLast)
{
    if (o == nullptr || !ObjCheckType(o->oWexContext, WEX_CONTEXT_MAGIC)) {
        return FALSE;
    }
    WexContextO oWex = Session(o);
    WexHeaderO h = Header(o);
    bool bSent = h == nullptr || h->eType == eWexHeaderNone;
    if (!bSent) {
        // Must come before tWords is filled, since closing a directory block raises both counts
        // copied there.
        PrepareHeader(o, h, bLast != FALSE);
        WexChunkWordsT tWords{o->tOutput.ulStreamBlock, o->tOutput.ulChunkBlock, h->ulValidDataEntries};
        // A checksum header reports the number of valid checksum entries instead of data entries,
        // and that count starts again at zero for the next chunk.
        if ((h->lFlags & WEX_HEADER_FLAG_CHECKSUMS) != 0) {
            tWords.ulValidEntries = o->tOutput.ulValidChecksumEntries;
            o->tOutput.ulValidChecksumEntries = 0;
        }
        WexStreamResultE eResult = WexHeaderEncode(h, &tWords, oWex->atBuffer, WEX_STREAM_BLOCK);
        if (eResult == eWexStreamNameTooLong) {
            /* Its name cannot be carried: the stream is left out, the transfer goes on. */
            unsigned long ulInode = h->ulInode;
            unsigned long ulLength = h->oExtendedAttributes->ulNameLength;
            TraceMessageInline(8, 0, eTraceLevelAlways, "Attribute stream of inode %lu left out: name of %lu bytes",
                               ulInode, ulLength);
            WexServerLog(goParent, 0, eKtLogLevelWarning,
                         "Attribute stream of inode %lu left out: its name of %lu bytes does not fit the header",
                         ulInode, ulLength);
            // Counting the chunk as sent lets NextHeader reset the block counts, so the data
            // blocks gathered for this stream are dropped. The stream counters do not move, as
            // nothing went out.
            bSent = true;
        } else if (eResult != eWexStreamOk) {
            TraceMessageInline(1, eResult, eTraceLevelAlways, "Header of type %ld not encoded: %s",
                               static_cast<long>(h->eType), WexStreamResultText(eResult));
            o->bInternalError = TRUE;
            WexBackupReportError(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, WEX_ERROR_CODE_NETWORK,
                                 kSendFailure);
        } else {
            bSent = SendChunk(o, tWords.ulDataBlocks);
        }
    }
    // The header is moved on only after success; after a failure it stays as it was. Failing to
    // allocate the next header is an error too, because callers go on to write into it.
    if (!o->bInternalError && bSent && !NextHeader(o, bLast != FALSE)) {
        o->bInternalError = TRUE;
    }
    // Mismatches are polled only between chunks of an unfinished entity and only for a fixer
    // request, after the header has been readied for continuation.
    if (!bLast && !o->bInternalError && gtHooks.pfnPollMismatches != nullptr && oWex->oRequest != nullptr &&
        (static_cast<uint32_t>(oWex->oRequest->lOptions) & WEX_OPTION_FIXER) != 0) {
        gtHooks.pfnPollMismatches(o);
    }
    return o->bInternalError ? FALSE : TRUE;
}

// Flushes whatever is pending as finished, then turns the fresh header into a discard for the
// given inode and generation. The discard itself is not sent here but by the next flush.
BooleanT WexBackupDiscardInode(WexBackupContextO o, uint32_t ulInode, uint32_t ulGeneration)
{
    if (!WexBackupFlushChunk(o, TRUE)) {
        return FALSE;
    }
    WexHeaderO h = Header(o);
    h->eType = eWexHeaderDiscard;
    h->ulInode = ulInode;
    h->ulGeneration = ulGeneration;
    return TRUE;
}

// Adds one record to the current directory block and starts another block when it does not fit.
// FALSE means a missing header, a name over the limit, a failed flush or a record that does not
// fit even an empty block.
BooleanT WexBackupAppendDirectoryRecord(WexBackupContextO o, uint32_t ulInode, uint32_t ulGeneration,
                                        uint32_t ulAction, const char *pstrName, size_t nName)
{
    if (o == nullptr || Header(o) == nullptr || nName > WEX_DIRENT_MAX_NAME) {
        return FALSE;
    }
    // The Korb inode is left out of the directory data, and the caller sees this as success.
    if (ulInode == WEX_KORB_INODE) {
        return TRUE;
    }
    size_t nOffset = static_cast<size_t>(o->tOutput.lChunkOffset);
    if (WexDirectoryBlockAppend(DataBlock(o, o->tOutput.ulChunkBlock), &nOffset, ulInode, ulGeneration, ulAction,
                                pstrName, nName)) {
        o->tOutput.lChunkOffset = static_cast<int32_t>(nOffset);
        return TRUE;
    }
    /* The block is full: close it, and send the header once it holds 512 blocks. */
    WexDirectoryBlockClose(DataBlock(o, o->tOutput.ulChunkBlock), nOffset);
    o->tOutput.ulChunkBlock++;
    Header(o)->ulValidDataEntries++;
    o->tOutput.lChunkOffset = 0;
    // The flush resets ulChunkBlock to 0, so the retry below writes into block 0 and not into
    // index 512. FALSE for bLast keeps the header, as the directory goes on in the next chunk.
    if (o->tOutput.ulChunkBlock == WEX_STREAM_MAX_DATA_BLOCKS && !WexBackupFlushChunk(o, FALSE)) {
        return FALSE;
    }
    nOffset = 0;
    if (!WexDirectoryBlockAppend(DataBlock(o, o->tOutput.ulChunkBlock), &nOffset, ulInode, ulGeneration, ulAction,
                                 pstrName, nName)) {
        return FALSE;
    }
    o->tOutput.lChunkOffset = static_cast<int32_t>(nOffset);
    return TRUE;
}

/* ---- The start header ---------------------------------------------------------------------------------- */

namespace {

uint32_t RequestOptions(const WexContextS *ptWex)
{
    return ptWex->oRequest != nullptr ? static_cast<uint32_t>(ptWex->oRequest->lOptions) : 0;
}

uint32_t ExtendedOptions(const WexContextS *ptWex)
{
    return ptWex->oRequest != nullptr ? static_cast<uint32_t>(ptWex->oRequest->lExtendedOptions) : 0;
}

/* The reply flags in their order; the compression check last but one, the Korb file decided after. */
void ReplyFlags(WexBackupContextO o, WexStartReplyT *ptReply)
{
    WexContextO oWex = Session(o);
    uint32_t ulOptions = RequestOptions(oWex);
    uint32_t ulExtended = ExtendedOptions(oWex);
    // The scan's real root takes precedence over the source path of the request. With neither, the
    // ACL flags are not asked for.
    const char *pstrRoot = o->tScan.ptRealRoot != nullptr ? o->tScan.ptRealRoot
                           : oWex->oRequest != nullptr && oWex->oRequest->pstrSource != nullptr
                               ? oWex->oRequest->pstrSource
                               : nullptr;
    uint32_t ulFlags = WEX_REPLY_FLAG_ALWAYS;
    uint32_t ulFlags2 = 0;
    if (pstrRoot != nullptr) {
        WexAclsReplyFlags(&ulFlags, pstrRoot);
    }
    WexSnapshotReplyFlags(&ulFlags, &ulFlags2, &o->tOutput.bAllowOpenFiles, o->oSnapshotContext, ulOptions);
    struct EchoS {
        uint32_t ulOption;
        uint32_t ulFlag;
    };
    const EchoS atFirst[] = {{WEX_OPTION_REPLY_10, WEX_REPLY_FLAG_OPTION_10}, {WEX_OPTION_NEW_BLI, WEX_REPLY_FLAG_NEW_BLI}};
    for (const EchoS &t : atFirst) {
        if ((ulOptions & t.ulOption) != 0) {
            ulFlags |= t.ulFlag;
        }
    }
    if (o->tUpdate.bDoRepairFix) {
        ulFlags |= WEX_REPLY_FLAG_BLI_REPAIR;
    }
    if ((ulOptions & WEX_OPTION_FIXER) != 0) {
        TraceMessageInline(2, 0, eTraceLevelNormal, "This is a fixer operation");
        ulFlags |= WEX_REPLY_FLAG_FIXER;
    }
    // These two option bits are copied into the reply at their own positions, without the
    // translation the table above makes.
    ulFlags |= ulOptions & (WEX_OPTION_ECHO_800000 | WEX_OPTION_ECHO_1000000);
    // Has to run before bUseCompression is read. The flag is reported in the reply first and
    // cleared afterwards; the other order would lose it.
    WexBackupCheckCompression(oWex, &o->tCompress, o->bRestart);
    if (oWex->bUseCompression) {
        ulFlags |= WEX_REPLY_FLAG_COMPRESSED;
        /* The start header itself goes out uncompressed. */
        oWex->bUseCompression = FALSE;
    }
    if ((ulExtended & WEX_EXTENDED_OPTION_400) != 0) {
        ulFlags2 |= WEX_REPLY_FLAG2_EXTENDED_400;
    }
    /* "EnableKORB" counts only when it is there and TRUE. */
    BooleanT bKorb = FALSE;
    if (!CfgGetBoolean(&bKorb, "ketterow.cfg", "Wex", "EnableKORB", FALSE)) {
        bKorb = FALSE;
    }
    o->tSupportFiles.bSendKorbFile = FALSE;
    if (!bKorb) {
        TraceMessageInline(3, 0, eTraceLevelNormal, "Do not send Korb Data (disabled on system)");
    } else if ((ulExtended & WEX_EXTENDED_OPTION_KORB) == 0) {
        TraceMessageInline(4, 0, eTraceLevelNormal, "Do not send Korb Data (not supported by filer)");
    } else {
        TraceMessageInline(5, 0, eTraceLevelNormal, "Send Korb data");
        o->tSupportFiles.bSendKorbFile = TRUE;
        ulFlags2 |= WEX_REPLY_FLAG2_KORB;
        ptReply->ulKorbInode = WEX_KORB_INODE;
    }
    ptReply->ulFlags = ulFlags;
    ptReply->ulFlags2 = ulFlags2;
}

std::string HostName()
{
    // The buffer is longer than the result, which is cut to one character less than the reply
    // field. An unavailable host name gives an empty string and does not stop the start reply.
    char acHost[WEX_REPLY_HOST_WIDTH + 1] = {};
    if (!NetGetLocalHostName(acHost, sizeof acHost)) {
        return std::string();
    }
    return std::string(acHost).substr(0, WEX_REPLY_HOST_WIDTH - 1);
}

} // namespace

// Builds the start header with the reply in its data area and moves the session to
// eWexStatePutNegReply. Pending output is flushed first, so the reply lands in a fresh header;
// that header then waits for a later flush.
BooleanT WexBackupOutputStart(WexBackupContextO o)
{
    if (!WexBackupFlushChunk(o, TRUE)) {
        return FALSE;
    }
    WexContextO oWex = Session(o);
    WexHeaderO h = Header(o);
    h->eType = eWexHeaderStart;
    // Zeroed, so that without a request the base snapshot fields, throttle and source remain zero
    // or empty.
    WexStartReplyT tReply{};
    ReplyFlags(o, &tReply);
    const WexRequestS *ptRequest = oWex->oRequest;
    tReply.ulHulmId = static_cast<uint32_t>(o->lHulmId);
    tReply.ulRootInode = static_cast<uint32_t>(o->tScan.lHulmRootInode);
    tReply.ulRootGeneration = static_cast<uint32_t>(o->tScan.lHulmRootGeneration);
    tReply.ulSnapId = static_cast<uint32_t>(o->lSnapId);
    tReply.ulSnapSecond = static_cast<uint32_t>(o->lHulmSecond);
    tReply.ulSnapMicrosecond = static_cast<uint32_t>(o->lHulmUsecond);
    if (ptRequest != nullptr) {
        tReply.ulBaseCopyCount = static_cast<uint32_t>(ptRequest->lBaseSnapCopyCount);
        tReply.ulBaseSnapId = static_cast<uint32_t>(ptRequest->lBaseSnapId);
        tReply.ulBaseSecond = static_cast<uint32_t>(ptRequest->lBaseSnapSecond);
        tReply.ulBaseMicrosecond = static_cast<uint32_t>(ptRequest->lBaseSnapMicrosecond);
        tReply.ulThrottle = static_cast<uint32_t>(ptRequest->ulRequestedThrottle);
        tReply.strSource = std::string(Text(ptRequest->pstrSource)).substr(0, WEX_REPLY_SOURCE_WIDTH - 1);
    }
    tReply.ulMaximumInode = static_cast<uint32_t>(o->tOutput.lMaximumInode);
    tReply.strHost = HostName();
    /* A restart resumes after the checkpoint's last block; 0 - 1 sets all 64 bits. */
    tReply.ullRestartPosition = o->bRestart ? static_cast<uint64_t>(o->tOutput.ulBaseStreamBlock) - 1 : 0;
    tReply.ulMajor = static_cast<uint32_t>(o->tOutput.lMajor);
    tReply.ulMinor = static_cast<uint32_t>(o->tOutput.lMinor);
    if (WexStartReplyEncode(&tReply, h->atData, sizeof h->atData) != eWexStreamOk) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Start reply not encoded");
        // The header already has the start type at this point; the error flag keeps a later flush
        // from sending it without a complete reply.
        o->bInternalError = TRUE;
        return FALSE;
    }
    oWex->lState = eWexStatePutNegReply;
    return TRUE;
}

// Needs only the session, not a backup context. The reply is written over the start of the session
// buffer and queued as a single block, without a stream header or any change to the block
// counters.
void WexBackupOutputError(WexContextO oWexContext, long lError)
{
    if (oWexContext == nullptr || !ObjCheckType(oWexContext, WEX_CONTEXT_MAGIC)) {
        return;
    }
    TraceMessageInline(7, lError, eTraceLevelAlways, "Sending error reply %ld", lError);
    oWexContext->bGetSoftlocks = FALSE;
    WexErrorReplyEncode(oWexContext->atBuffer, WEX_STREAM_BLOCK, static_cast<WexErrorE>(lError));
    WexServerRefusing(oWexContext);
    // The poll runs only when the block was queued.
    if (WexServerQueueSend(oWexContext, eWexStatePutReply, WEX_STREAM_BLOCK)) {
        MsgWaitPoll();
    }
}
