/*
 * xdrbuffer.cpp - the send and receive buffers: records built in an
 * encoding buffer, closed with their record mark and queued for the
 * socket; records read fragment by fragment, joined and handed to the
 * decoder; and the dump lines of each record.
 *
 * Every incoming mark is taken as it is; the fragments of one record
 * together may not exceed XDR_MAX_RECORD_SIZE, and a record that would
 * ends the input (bError) before any byte beyond the cap is allocated.
 */
#include "xdr.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/uio.h>

#include "coding.h"
#include "mem.h"
#include "msgapi.h"
#include "objwrap.h"
#include "timeconv.h"
#include "trace.h"
#include "xdrinternal.h"

// Sending and receiving are two independent paths, each with its state in its own handle, so a
// call can stop when the socket has no more to give or take and resume later. To send,
// XdrSendBufferStart makes room for the mark, XdrObjectSend encodes behind it, XdrRecordSend
// queues the finished block and XdrSendRecord drains the queue to the socket. To receive,
// XdrReceiveRecord is called until it reports eXdrResultDone, after which XdrObjectReceive decodes
// objects one after another from the joined record. The decode position points into the receive
// block, so a record has to be decoded before the next XdrReceiveRecord call, which may overwrite
// or replace that block.
KT_TRACE_MODULE("XDR")

using namespace ktxdr;

namespace {

// Compares the object's magic, so a receive buffer or some other object passed as a send buffer is
// turned down before its fields are used.
bool IsSendBuffer(XdrSendBufferO oBuffer)
{
    return ObjCheckType(oBuffer, XDR_SEND_BUFFER_MAGIC) != FALSE;
}

bool IsReceiveBuffer(XdrReceiveBufferO oBuffer)
{
    return ObjCheckType(oBuffer, XDR_RECEIVE_BUFFER_MAGIC) != FALSE;
}

/* One dump entry: the title line, the bytes as hex 16 a line, an empty line. */
void Dump(FILE *pDebug, const char *pstrWhat, const ByteT *pb, long lLength)
{
    // Without a debug file the cost ends here, before the date is formatted, so callers can pass
    // their pDebug on unchecked.
    if (pDebug == nullptr) {
        return;
    }
    char acDate[128] = "";
    TimeToNiceDateString(acDate, sizeof(acDate), time(nullptr));
    fprintf(pDebug, "%s: %s %ld byte message", acDate, pstrWhat, lLength);
    for (long l = 0; l < lLength; ++l) {
        // The line break comes before bytes 0, 16, 32 and so on: 18 bytes give a line of 16 and a
        // line of 2, and an empty message gives the title alone.
        if (l % 16 == 0) {
            fputs("\n    ", pDebug);
        }
        fprintf(pDebug, "%02x", pb[l]);
    }
    fputs("\n\n", pDebug);
}

/* Grows the record buffer so that L more bytes fit after lReceived. */
bool GrowRecord(XdrReceiveBufferS *ptBuffer, long lMore)
{
    // The bytes already joined are kept, but the block may move: pointers into the old one are
    // invalid after a growth. On failure the old block and its size stay as they were.
    long lCapacity = ptBuffer->tBuffer.lSize;
    long lReceived = ptBuffer->lReceived;
    if (lCapacity - lReceived >= lMore) {
        return true;
    }
    // Doubling keeps a record of many small fragments from being copied for each of them. From
    // capacity 0, a fragment of 100 gives 512; with 100 received and 2000 more to come, 2 * 512 +
    // 512 = 1536 is too small and 2100 is taken.
    long lNew = std::max(2 * lCapacity + 512, lReceived + lMore);
    /* Never beyond what one record may hold. */
    lNew = std::min(lNew, std::max(static_cast<long>(XDR_MAX_RECORD_SIZE), lReceived + lMore));
    void *pNew = MemAllocateFromPoolUncleared(lNew, MemGetDefaultPoolId());
    if (pNew == nullptr) {
        return false;
    }
    // The first allocation has no old block, so there is nothing to copy from.
    if (lReceived > 0) {
        memcpy(pNew, ptBuffer->tBuffer.pData, static_cast<size_t>(lReceived));
    }
    MemFreeInternal(&ptBuffer->tBuffer.pData);
    ptBuffer->tBuffer.pData = pNew;
    ptBuffer->tBuffer.lSize = lNew;
    return true;
}

// Makes the failure permanent: with bError set, each later XdrReceiveRecord call returns
// eXdrResultError at once. The specific result, such as eXdrResultClosed, is therefore reported a
// single time.
long ReceiveFailed(XdrReceiveBufferS *ptBuffer, long lResult)
{
    ptBuffer->bError = TRUE;
    return lResult;
}

} // namespace

BooleanT XdrSendBufferInitialize(XdrSendBufferO *poBuffer)
{
    if (poBuffer == nullptr) {
        return FALSE;
    }
    *poBuffer = nullptr;
    XdrSendBufferO oBuffer = nullptr;
    if (!ObjCreate(&oBuffer, XdrSendBufferS, XDR_SEND_BUFFER_MAGIC, XDR_SEND_BUFFER_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        return FALSE;
    }
    // The queue holds finished records as data field objects, waiting for XdrSendRecord. If it
    // can't be created, the half-built buffer is released and the caller's handle stays null.
    if (!ListCreateFromPool(&oBuffer->oQueue, OBJ_DATA_FIELD_MAGIC, MemGetDefaultPoolId())) {
        ObjRelease(oBuffer);
        return FALSE;
    }
    *poBuffer = oBuffer;
    return TRUE;
}

BooleanT XdrReceiveBufferInitialize(XdrReceiveBufferO *poBuffer)
{
    if (poBuffer == nullptr) {
        return FALSE;
    }
    *poBuffer = nullptr;
    XdrReceiveBufferO oBuffer = nullptr;
    if (!ObjCreate(&oBuffer, XdrReceiveBufferS, XDR_RECEIVE_BUFFER_MAGIC, XDR_RECEIVE_BUFFER_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        return FALSE;
    }
    // A stream begins with a mark, so the first receive has to fill all of atMark before any body
    // byte is expected.
    oBuffer->bReadingMark = TRUE;
    oBuffer->bFirstRecord = TRUE;
    oBuffer->lMarkLeft = XDR_RECORD_MARK_SIZE;
    *poBuffer = oBuffer;
    return TRUE;
}

BooleanT XdrSendBufferStart(XdrSendBufferO oBuffer)
{
    if (!IsSendBuffer(oBuffer)) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "Invalid send buffer %p", static_cast<void *>(oBuffer));
        return FALSE;
    }
    // The block is allocated on first use and kept afterwards, so starting again costs no
    // allocation.
    if (oBuffer->tBuffer.pData == nullptr) {
        oBuffer->tBuffer.pData = MemAllocateFromPoolUncleared(XDR_SEND_BUFFER_INITIAL, MemGetDefaultPoolId());
        if (oBuffer->tBuffer.pData == nullptr) {
            return FALSE;
        }
        oBuffer->tBuffer.lSize = XDR_SEND_BUFFER_INITIAL;
    }
    // Encoding begins behind the space for the mark, whose value isn't known until XdrRecordSend.
    // Anything encoded but not yet queued is dropped by this reset.
    oBuffer->lPosition = XDR_RECORD_MARK_SIZE;
    return TRUE;
}

BooleanT XdrObjectSend(XdrO oXdr, XdrSendBufferO oBuffer, void *oObject)
{
    Engine *ptEngine = EngineOf(oXdr);
    // A missing block or a position inside the mark means XdrSendBufferStart hasn't succeeded yet;
    // encoding then could overwrite the space kept for the mark.
    if (ptEngine == nullptr || !IsSendBuffer(oBuffer) || oBuffer->tBuffer.pData == nullptr ||
        oBuffer->lPosition < XDR_RECORD_MARK_SIZE) {
        TraceMessageInline(2, 0, eTraceLevelNormal, "Invalid parameters");
        return FALSE;
    }
    return EncodeObject(ptEngine, oBuffer, oObject) ? TRUE : FALSE;
}

BooleanT XdrRecordSend(NetSocketT tSocket, XdrSendBufferO oBuffer)
{
    if (!IsSendBuffer(oBuffer) || oBuffer->tBuffer.pData == nullptr || oBuffer->lPosition < XDR_RECORD_MARK_SIZE ||
        oBuffer->lPosition > oBuffer->tBuffer.lSize) {
        TraceMessageInline(3, 0, eTraceLevelNormal, "Invalid send buffer %p", static_cast<void *>(oBuffer));
        return FALSE;
    }
    auto *pb = static_cast<ByteT *>(oBuffer->tBuffer.pData);
    // The mark counts the body without itself: lPosition 28 gives a length of 24. The
    // last-fragment bit is set each time, so a record goes out as one fragment whatever its size.
    uint32_t uLength = static_cast<uint32_t>(oBuffer->lPosition - XDR_RECORD_MARK_SIZE);
    kt::PutBe32(pb, uLength | static_cast<uint32_t>(XDR_RECORD_MARK_LAST));
    /*
     * The queue takes the record's block over and the encoding goes on in a
     * new block of the same capacity, which spares copying every record.
     */
    ObjDataFieldO oRecord = nullptr;
    // The new block is obtained before the old one is given away, so the buffer still has a block
    // to encode into if either step fails.
    void *pNext = MemAllocateFromPoolUncleared(oBuffer->tBuffer.lSize, MemGetDefaultPoolId());
    if (pNext != nullptr) {
        oRecord = ObjDataFieldNewNoCopy(pb, oBuffer->lPosition);
        if (oRecord != nullptr) {
            oBuffer->tBuffer.pData = pNext;
        } else {
            // The record object wasn't made, so the buffer keeps its old block and the spare one
            // is freed; lPosition is unchanged too.
            MemFreeInternal(&pNext);
        }
    } else {
        // With no second block to be had, the record is copied at its exact length, and encoding
        // goes on in the present block.
        oRecord = ObjDataFieldNew(pb, oBuffer->lPosition);
    }
    if (oRecord == nullptr) {
        return FALSE;
    }
    // Has to be read before the push. Write interest is requested just on the change from empty to
    // non-empty, the counterpart of XdrSendRecord withdrawing it once the queue has drained.
    BooleanT bWasEmpty = oBuffer->oQueue->lItemCount == 0 ? TRUE : FALSE;
    if (!ListPushLastItem(oBuffer->oQueue, &oRecord)) {
        ObjRelease(oRecord);
        return FALSE;
    }
    // Leaves the buffer ready for the next record without another XdrSendBufferStart.
    oBuffer->lPosition = XDR_RECORD_MARK_SIZE;
    if (bWasEmpty) {
        MsgAddWriteSelect(tSocket);
    }
    return TRUE;
}

// Sends queued records in order until the queue is empty or the socket takes no more.
// eXdrResultMore means data is left and the call is to be repeated when the socket is writable;
// eXdrResultDone means the queue is empty, which is also the answer if it was so from the start.
long XdrSendRecord(NetSocketT tSocket, XdrSendBufferO oBuffer, FILE *pDebug)
{
    if (!IsSendBuffer(oBuffer)) {
        return eXdrResultInvalid;
    }
    if (oBuffer->bError) {
        return eXdrResultError;
    }
    while (oBuffer->oQueue->lItemCount > 0) {
        ObjDataFieldT *ptRecord = ObjGetDataField(oBuffer->oQueue->oFirst->oData);
        // lWriteOffset outlives the call: if 600 of 1000 bytes went out before the socket blocked,
        // the next call starts at byte 600 with 400 left.
        long lLeft = ptRecord->lSize - oBuffer->lWriteOffset;
        while (lLeft > 0) {
            long lSent = 0;
            NetErrorE eError = NetTcpSend(&lSent, tSocket,
                                          static_cast<ByteT *>(ptRecord->pData) + oBuffer->lWriteOffset, lLeft);
            if (eError == NET_ERROR_WOULD_BLOCK || eError == NET_ERROR_INTERRUPTED) {
                return eXdrResultMore;
            }
            if (eError == NET_ERROR_CONNECTION_DOWN || eError == NET_ERROR_CLOSED ||
                eError == NET_ERROR_NOT_CONNECTED) {
                return eXdrResultClosed;
            }
            if (eError != NET_ERROR_NONE || lSent <= 0) {
                TraceMessageInline(4, eError, eTraceLevelNormal, "Failed to send XDR data");
                return eXdrResultError;
            }
            oBuffer->lWriteOffset += static_cast<int32_t>(lSent);
            lLeft -= lSent;
        }
        // Dumped after its last byte was accepted, so a record sent over several calls appears
        // once.
        Dump(pDebug, "Sent", static_cast<ByteT *>(ptRecord->pData), ptRecord->lSize);
        ListRemoveFirstItem(oBuffer->oQueue);
        // The offset belongs to the first queued record; left as it was, it would skip the
        // beginning of the next one.
        oBuffer->lWriteOffset = 0;
    }
    MsgRemoveWriteSelect(tSocket);
    return eXdrResultDone;
}

// A state machine that alternates between mark and fragment, with its progress kept in the buffer
// so that eXdrResultMore can interrupt it at any byte. It returns after one complete record, even
// if the mark of the next has already been read.
long XdrReceiveRecord(NetSocketT tSocket, XdrReceiveBufferO oBuffer, FILE *pDebug)
{
    if (!IsReceiveBuffer(oBuffer)) {
        return eXdrResultInvalid;
    }
    if (oBuffer->bError) {
        return eXdrResultError;
    }
    for (;;) {
        ByteT *pbInto = nullptr;
        long lWant = 0;
        if (oBuffer->bReadingMark) {
            pbInto = oBuffer->atMark + (XDR_RECORD_MARK_SIZE - oBuffer->lMarkLeft);
            lWant = oBuffer->lMarkLeft;
        } else {
            pbInto = static_cast<ByteT *>(oBuffer->tBuffer.pData) + oBuffer->lReceived;
            lWant = oBuffer->lFragmentLeft;
        }
        // Nothing is wanted when the mark came along with the previous fragment or when a fragment
        // has length 0. Receiving then could wait for bytes that aren't due, so the state is
        // advanced directly.
        if (lWant > 0) {
            /*
             * A fragment's bytes are read together with the mark that follows
             * them, when it is there already: one receive a fragment instead of
             * two.  Those at most 4 bytes go where the mark is read into anyway.
             */
            iovec atParts[2] = {{pbInto, static_cast<size_t>(lWant)}, {nullptr, 0}};
            int iParts = 1;
            if (!oBuffer->bReadingMark) {
                atParts[1] = {oBuffer->atMark + (XDR_RECORD_MARK_SIZE - oBuffer->lMarkLeft),
                              static_cast<size_t>(oBuffer->lMarkLeft)};
                iParts = 2;
            }
            long lGot = 0;
            NetErrorE eError = NetTcpReceiveVector(&lGot, tSocket, atParts, iParts);
            if (eError == NET_ERROR_WOULD_BLOCK || eError == NET_ERROR_INTERRUPTED) {
                return eXdrResultMore;
            }
            // Success with zero bytes is the stream's end, and is treated as closed whether it
            // falls between records or within one.
            if (eError == NET_ERROR_CLOSED || eError == NET_ERROR_CONNECTION_DOWN ||
                (eError == NET_ERROR_NONE && lGot == 0)) {
                return ReceiveFailed(oBuffer, eXdrResultClosed);
            }
            long lRoom = lWant + (iParts == 2 ? static_cast<long>(atParts[1].iov_len) : 0);
            if (eError != NET_ERROR_NONE || lGot < 0 || lGot > lRoom) {
                TraceMessageInline(5, eError, eTraceLevelNormal, "Failed to receiving XDR data");
                return ReceiveFailed(oBuffer, eXdrResultError);
            }
            if (oBuffer->bReadingMark) {
                oBuffer->lMarkLeft -= static_cast<int32_t>(lGot);
            } else {
                // The parts are filled in order, so bytes beyond the fragment belong to the next
                // mark. With 100 wanted and 102 received, the body gets 100 and lMarkLeft drops
                // from 4 to 2; the next pass reads the other 2 behind them.
                long lBody = std::min(lGot, lWant);
                oBuffer->lFragmentLeft -= static_cast<int32_t>(lBody);
                oBuffer->lReceived += static_cast<int32_t>(lBody);
                oBuffer->lMarkLeft -= static_cast<int32_t>(lGot - lBody);
            }
        }
        if (oBuffer->bReadingMark) {
            if (oBuffer->lMarkLeft > 0) {
                continue;
            }
            uint32_t uMark = kt::GetBe32(oBuffer->atMark);
            long lLength = static_cast<long>(uMark & XDR_RECORD_MARK_LENGTH);
            // Tested against the room that is left, before GrowRecord allocates. Comparing this
            // way round also avoids adding a length chosen by the peer to lReceived.
            if (lLength > XDR_MAX_RECORD_SIZE - oBuffer->lReceived) {
                TraceMessageInline(6, 0, eTraceLevelNormal,
                                   "Record of more than %ld bytes refused (%ld received, fragment of %ld)",
                                   static_cast<long>(XDR_MAX_RECORD_SIZE), static_cast<long>(oBuffer->lReceived),
                                   lLength);
                return ReceiveFailed(oBuffer, eXdrResultError);
            }
            oBuffer->bLastFragment = (uMark & XDR_RECORD_MARK_LAST) != 0 ? TRUE : FALSE;
            oBuffer->bFirstRecord = FALSE;
            if (!GrowRecord(oBuffer, lLength)) {
                return ReceiveFailed(oBuffer, eXdrResultError);
            }
            oBuffer->lFragmentLeft = static_cast<int32_t>(lLength);
            oBuffer->bReadingMark = FALSE;
            // Reset before the body is read, because that read already offers atMark as its second
            // part; uMark and the flag have been taken out of it by now.
            oBuffer->lMarkLeft = XDR_RECORD_MARK_SIZE;
            continue;
        }
        if (oBuffer->lFragmentLeft > 0) {
            continue;
        }
        /* A fragment is complete. */
        oBuffer->bReadingMark = TRUE;
        if (oBuffer->bLastFragment) {
            auto *pbStart = static_cast<ByteT *>(oBuffer->tBuffer.pData);
            // Set once the record is complete, since GrowRecord may have moved the block between
            // fragments.
            oBuffer->pPosition = pbStart;
            oBuffer->pEnd = pbStart + oBuffer->lReceived;
            Dump(pDebug, "Received", pbStart, oBuffer->lReceived);
            if (pDebug != nullptr) {
                fflush(pDebug);
            }
            // The bytes stay in the block for decoding; the next record is simply written from its
            // start again. lMarkLeft is left alone because part of the next mark may be in atMark
            // already.
            oBuffer->lReceived = 0;
            return eXdrResultDone;
        }
    }
}

// Counts the bytes of the current record not yet decoded. An invalid handle or a buffer without a
// record yields 0, so callers need no check of their own.
long XdrReceiveBufferLeft(XdrReceiveBufferO oBuffer)
{
    if (!IsReceiveBuffer(oBuffer) || oBuffer->pPosition == nullptr || oBuffer->pEnd < oBuffer->pPosition) {
        return 0;
    }
    return static_cast<long>(oBuffer->pEnd - oBuffer->pPosition);
}

BooleanT XdrObjectReceive(void **poObject, XdrO oXdr, XdrReceiveBufferO oBuffer, long lMagic)
{
    Engine *ptEngine = EngineOf(oXdr);
    if (poObject == nullptr || ptEngine == nullptr || !IsReceiveBuffer(oBuffer)) {
        TraceMessageInline(7, 0, eTraceLevelNormal, "Invalid parameters");
        return FALSE;
    }
    *poObject = nullptr;
    // The reader is bounded by the record's end, so decoding has no more than the undecoded rest
    // to work with.
    kt::KtReader tReader(oBuffer->pPosition, static_cast<size_t>(XdrReceiveBufferLeft(oBuffer)));
    void *oObject = DecodeObject(ptEngine, &tReader, lMagic);
    if (oObject == nullptr) {
        return FALSE;
    }
    // Advanced by what the decoder consumed, so the next call continues with the object behind it.
    // A failed decode returns earlier and leaves the position where it was.
    oBuffer->pPosition += tReader.Offset();
    *poObject = oObject;
    return TRUE;
}

// Traces the undecoded rest in hex without moving the position, so it can be called between
// decodes. Offsets count from the current position, not from the record's start: 20 bytes left
// give a line at 0 with 16 bytes and one at 10 (hex) with 4.
void XdrTraceReceiveBuffer(XdrReceiveBufferO oBuffer)
{
    long lLeft = XdrReceiveBufferLeft(oBuffer);
    for (long l = 0; l < lLeft; l += 16) {
        // Each byte takes two digits and a space, so 16 of them fill 48 characters and the last
        // place holds the terminator.
        char acLine[16 * 3 + 1] = "";
        size_t nUsed = 0;
        for (long m = l; m < l + 16 && m < lLeft; ++m) {
            nUsed += static_cast<size_t>(snprintf(acLine + nUsed, sizeof(acLine) - nUsed, "%02x ",
                                                  oBuffer->pPosition[m]));
        }
        TraceMessageInline(8, 0, eTraceLevelNormal, "%8lx:%s", l, acLine);
    }
}
