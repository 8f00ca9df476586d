/*
 * wexseambackup.cpp - the backup step of the test build of wexserver
 * (wexserver_seam, never installed), which stands where the backup engine
 * will stand so that the session engine can be driven end to end:
 *
 *   1. the log title and the transfer's first log line, as the engine will
 *      write them; [Wex] "Maximum Send" and "Select TimeOut" are read;
 *   2. one start header (state 25, so a version-11 session waits for the
 *      ICS word), then wex.cfg [Test Backup] "Blocks" data blocks (default
 *      4) with bAllDataSent set, so the session goes on to the second
 *      softlock round or the acknowledgement;
 *   3. an acknowledgement of 1 is answered with 1; any other ends the
 *      process after the error line "Secondary NAKed Backup (%ld)".
 *
 * Block k of the stream (the start header is block 0) holds k as a
 * little-endian word in its first four bytes and the byte (k * 7 + 1) & 0xFF
 * everywhere else, so the peer can check what it got.
 *
 * With [Test Backup] "Stream" TRUE the step sends a real chunk stream
 * through the backup's chunk output instead, as the backup driver will
 * order it: the disk-space line "Start:", the status Transferring, the
 * start header (compressed chunks after it when negotiated), a root
 * directory listing the files, the middle header, "Files" regular files of
 * "File Size" bytes (wexstreamfill.h's pattern), the error "Record Error"
 * when set (text "Recorded by the test"), the disk-space report of a failed
 * write "Failed Write" at error level when set, the status Quiescing, the
 * line "End:" and the end header.  "Disk Space Seam" = "<percent> <MB>"
 * replaces the measurement of every directory by one file system with
 * that much free.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg.h"
#include "coding.h"
#include "mem.h"
#include "objwrap.h"
#include "timeconv.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexserver.h"
#include "wexstreamfill.h"

KT_TRACE_MODULE("WEXSEAM")

namespace {

void FillBlocks(WexContextO oContext, long lFirst, long lCount)
{
    for (long l = 0; l < lCount; ++l) {
        ByteT *pb = oContext->atBuffer + l * WEX_BLOCK_SIZE;
        long lBlock = lFirst + l;
        memset(pb, static_cast<int>((lBlock * 7 + 1) & 0xFF), WEX_BLOCK_SIZE);
        kt::PutLe32(pb, static_cast<uint32_t>(lBlock));
    }
}

MsgWaitResultE SeamAcked(MsgMessageO oMessage, void *oCookie)
{
    if (!WexServerFromSelf(oMessage) || !ObjCheckType(oCookie, WEX_CONTEXT_MAGIC)) {
        return eMsgWaitResultHandled;
    }
    if (!WexServerAcked(oMessage)) {
        return eMsgWaitResultExit;
    }
    WexServerQueueWord(static_cast<WexContextO>(oCookie), eWexStatePutAck, 1);
    return eMsgWaitResultHandled;
}

long glSeamPercent = 0;
long long gllSeamFreeMb = 0;

BooleanT SeamSpace(SysDiskSpaceT *pt, const char *)
{
    pt->lFsId = 1;
    pt->lPercent = glSeamPercent;
    pt->llFreeSpace = gllSeamFreeMb * 1024 * 1024;
    pt->llAvailableSpace = pt->llFreeSpace;
    pt->llTotalSpace = glSeamPercent > 0 ? pt->llFreeSpace / glSeamPercent * 100 : 0;
    return TRUE;
}

long Setting(const char *pstrKey, long lDefault)
{
    long l = lDefault;
    CfgGetInteger(&l, "wex.cfg", "Test Backup", pstrKey, lDefault);
    return l;
}

/* The stream of a small baseline through the backup's chunk output; Exit when a flush failed. */
MsgWaitResultE SeamStream(WexContextO oWex)
{
    char *pstrSeam = nullptr;
    if (CfgGetString(&pstrSeam, "wex.cfg", "Test Backup", "Disk Space Seam", "") && pstrSeam != nullptr &&
        sscanf(pstrSeam, "%ld %lld", &glSeamPercent, &gllSeamFreeMb) == 2) {
        WexSetDiskSpaceFn(SeamSpace);
    }
    if (pstrSeam != nullptr) {
        MemFree(pstrSeam);
    }
    WexBackupContextO o = WexBackupContextNew();
    if (o == nullptr) {
        return eMsgWaitResultExit;
    }
    ObjIncRefCount(oWex);
    o->oWexContext = oWex;
    o->tOutput.oWexHeader = WexHeaderNew();
    auto *ptStats = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    o->tReport.oXferStatsExt = ptStats;
    o->lHulmId = oWex->oRequest->lHulmId;
    o->tScan.lHulmRootInode = 2;
    o->tScan.lHulmRootGeneration = 1;
    o->lSnapId = 12;
    o->lType = WEX_TRANSFER_BASELINE;
    goWexBackupContext = o;
    WexServerEndHooksT tEnd = {WexBackupRecordError, nullptr};
    WexServerSetEndHooks(&tEnd);
    WexBackupReadCompressionOptions(&o->tCompress);
    long lFiles = Setting("Files", 2);
    long lFileSize = Setting("File Size", 10000);
    ptStats->ullTotalXferFiles = lFiles;

    WexLogDiskSpace(goParent, eKtLogLevelBackground, "Start:", FALSE);
    o->tReport.lNextStatus = static_cast<int32_t>(TimeNow()) + 10;
    WexBackupSetHulmStatus(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, eKtStatusTransferring);
    bool bSent = WexBackupOutputStart(o) && WexBackupFlushChunk(o, TRUE);
    if (bSent) {
        WexBackupCheckCompression(o->oWexContext, &o->tCompress, o->bRestart);
        wexfill::Inode tRoot;
        tRoot.ulFileType = WEX_FILE_TYPE_DIRECTORY;
        tRoot.ulMode = 040755;
        wexfill::StartInode(o, 2, 1, 1, tRoot);
        for (long l = 0; l < lFiles && bSent; ++l) {
            std::string strName = "file" + std::to_string(l);
            bSent = WexBackupAppendDirectoryRecord(o, static_cast<uint32_t>(4 + l), 1, WEX_DIRENT_ACTION_ADD,
                                                   strName.c_str(), strName.size());
        }
        bSent = bSent && WexBackupFlushChunk(o, TRUE);
        o->tCheckpoint.ulRestart = 101;
        wexfill::Header(o)->eType = eWexHeaderMiddle;
        wexfill::Header(o)->eRestart = o->tCheckpoint.ulRestart;
        bSent = bSent && WexBackupFlushChunk(o, TRUE);
    }
    for (long l = 0; l < lFiles && bSent; ++l) {
        std::string strName = "file" + std::to_string(l);
        WexSetCurFile(ptStats, strName.c_str());
        ptStats->ullCurFileSize = static_cast<uint64_t>(lFileSize);
        bSent = wexfill::File(o, static_cast<uint32_t>(4 + l), static_cast<uint32_t>(2 + l),
                              wexfill::Pattern(static_cast<size_t>(lFileSize), static_cast<uint8_t>(l)));
        ptStats->ullFilesXferSoFar++;
        ptStats->ullCurFileXferBytes = static_cast<uint64_t>(lFileSize);
    }
    long lError = Setting("Record Error", 0);
    if (bSent && lError != 0) {
        WexBackupReportError(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, lError, "Recorded by the test");
    }
    char *pstrFailed = nullptr;
    if (CfgGetString(&pstrFailed, "wex.cfg", "Test Backup", "Failed Write", "") && pstrFailed != nullptr &&
        pstrFailed[0] != '\0') {
        WexLogDiskSpace(goParent, eKtLogLevelError, pstrFailed, TRUE);
    }
    if (pstrFailed != nullptr) {
        MemFree(pstrFailed);
    }
    if (bSent) {
        WexBackupSetHulmStatus(o->oWexContext, &o->tOutput, &o->tCompress, &o->tReport, eKtStatusQuiescing);
        WexLogDiskSpace(goParent, eKtLogLevelBackground, "End:", FALSE);
        wexfill::Header(o)->eType = eWexHeaderEnd;
        oWex->bAllDataSent = TRUE;
        bSent = WexBackupFlushChunk(o, TRUE);
    }
    return bSent ? eMsgWaitResultHandled : eMsgWaitResultExit;
}

} // namespace

MsgWaitResultE WexReplicateSelection(WexContextO oWexContext)
{
    WexRequestO oRequest = oWexContext->oRequest;
    std::string strTitle =
        std::string(oRequest->pstrSource) + " " + oRequest->pstrFiler + ":" + oRequest->pstrPath + " ";
    WexServerLogTitle(strTitle.c_str());
    long lMaximumSend = 0;
    CfgGetInteger(&lMaximumSend, "ketterow.cfg", "Wex", "Maximum Send", 0);
    oWexContext->ulMaximumSend = lMaximumSend > 0 ? static_cast<uint32_t>(lMaximumSend) : 0;
    CfgGetInteger(&glSelectTimeOutForSend, "ketterow.cfg", "Wex", "Select TimeOut", 0);
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Transfer started between %s and %s:%s", oRequest->pstrSource,
                 oRequest->pstrFiler, oRequest->pstrPath);

    MsgWaitAddHandler(KT_BACKUP_ACK_MSG, SeamAcked, oWexContext);
    MsgWaitAddHandler(KT_CLIENT_THROTTLE_MSG, WexClientThrottleHandler, oWexContext);

    BooleanT bStream = FALSE;
    if (CfgGetBoolean(&bStream, "wex.cfg", "Test Backup", "Stream", FALSE) && bStream) {
        return SeamStream(oWexContext);
    }
    long lBlocks = 4;
    CfgGetInteger(&lBlocks, "wex.cfg", "Test Backup", "Blocks", 4);
    if (lBlocks < 1 || static_cast<unsigned long>(lBlocks) > WEX_MAX_CHUNK_BLOCKS) {
        lBlocks = 4;
    }
    FillBlocks(oWexContext, 0, 1);
    oWexContext->lState = eWexStatePutNegReply;
    if (!WexOutputData(oWexContext, 1)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Failed to send start stream header");
        return eMsgWaitResultExit;
    }
    FillBlocks(oWexContext, 1, lBlocks);
    oWexContext->bAllDataSent = TRUE;
    if (!WexOutputData(oWexContext, lBlocks)) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Failed to send end of stream packet");
    }
    return eMsgWaitResultHandled;
}
