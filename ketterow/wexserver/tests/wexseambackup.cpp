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
 */
#include <cstring>
#include <string>

#include "cfg.h"
#include "coding.h"
#include "objwrap.h"
#include "trace.h"
#include "wexserver.h"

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
    void *oAck = nullptr;
    if (!MsgGetObject(&oAck, oMessage, OBJ_INTEGER_MAGIC)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Acknowledgement without its value");
        return eMsgWaitResultExit;
    }
    long lAck = ObjGetInteger(oAck);
    ObjRelease(oAck);
    if (lAck != 1) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Secondary NAKed Backup (%ld)", lAck);
        return eMsgWaitResultExit;
    }
    WexServerQueueWord(static_cast<WexContextO>(oCookie), eWexStatePutAck, 1);
    return eMsgWaitResultHandled;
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
