/*
 * wexconn.cpp - the run queue of a Wex connection (see wexconn.h): the
 * byte loops of the send and the read side, the completion of a connect
 * and the select interest that goes with each run.
 */
#include "wexconn.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "msgapi.h"
#include "trace.h"

// Moves counted byte runs over a non-blocking socket and reports each finished or failed run to
// its owner through callbacks. The owner queues a run with WexConnQueue; when select finds the
// socket ready, the serve functions send or receive until the run is complete, the socket would
// block or the owner has ended. All state lives in the owner's fields, reached through the
// WexConnRunT view, and a callback may change them by queueing the next run or closing the socket.
// The loops therefore read those fields afresh on each pass.
KT_TRACE_MODULE("WEXCONN")

namespace {

bool Ended(const WexConnOwnerT &tOwner)
{
    return tOwner.pfnEnded != nullptr && tOwner.pfnEnded(tOwner.pCookie);
}

bool RunFits(const WexConnRunT &tRun)
{
    // Added in 64 bits: an offset of 4294967295 and 1 byte left would wrap to 0 in 32 bits and
    // seem to fit.
    return static_cast<uint64_t>(*tRun.pulOffset) + *tRun.pulLeft <= tRun.ulBufferSize;
}

void Fail(const WexConnOwnerT &tOwner, WexConnFailE eFail, NetErrorE eNet, int iErrno)
{
    // The owner may close the connection in this callback, so callers return straight after it.
    tOwner.pfnFailed(tOwner.pCookie, eFail, eNet, iErrno);
}

/* The connect completed or failed: writable or an exception. */
void ServeConnect(const WexConnRunT &tRun, const WexConnOwnerT &tOwner, NetSelectMaskT tMask)
{
    const int32_t tSocket = *tRun.ptSocket;
    if (!NetIsWriteSelectSet(tMask, tSocket) && !NetIsExceptionSelectSet(tMask, tSocket)) {
        return;
    }
    // Both interests go before the owner is told, since its callback may queue a send, whose write
    // interest must survive.
    MsgRemoveWriteSelect(tSocket);
    MsgRemoveExceptionSelect(tSocket);
    int iError = 0;
    socklen_t nLength = sizeof iError;
    // A writable socket does not prove that the connect succeeded; SO_ERROR holds the outcome, 0
    // for success.
    if (getsockopt(tSocket, SOL_SOCKET, SO_ERROR, &iError, &nLength) != 0 || iError != 0) {
        // When getsockopt itself failed, iError is still 0 and errno gives the cause.
        Fail(tOwner, WexConnFailE::Connect, NET_ERROR_NONE, iError != 0 ? iError : errno);
        return;
    }
    *tRun.pbConnecting = FALSE;
    tOwner.pfnRunDone(tOwner.pCookie);
}

} // namespace

void WexConnQueue(const WexConnRunT &tRun, const WexConnOwnerT &tOwner, bool bSend, uint32_t ulBytes)
{
    *tRun.pulOffset = 0;
    *tRun.pulLeft = ulBytes;
    *tRun.pbSending = bSend ? TRUE : FALSE;
    // A receive of 0 bytes records that nothing is expected: no read interest is added, and data
    // served then is reported as ReadWithoutRun.
    if (bSend) {
        MsgAddWriteSelect(*tRun.ptSocket);
    } else if (!tOwner.bReadsAlways && ulBytes != 0) {
        MsgAddReadSelect(*tRun.ptSocket);
    }
}

void WexConnConnecting(const WexConnRunT &tRun)
{
    *tRun.pbConnecting = TRUE;
    MsgAddWriteSelect(*tRun.ptSocket);
    // A failed connect may be signalled as an exception, so both interests are needed;
    // ServeConnect removes them.
    MsgAddExceptionSelect(*tRun.ptSocket);
}

void WexConnServeSend(const WexConnRunT &tRun, const WexConnOwnerT &tOwner)
{
    NetErrorE eError = NET_ERROR_NONE;
    // Goes on through follow-up sends that pfnRunDone queues and stops when the direction turns,
    // an error is returned or the owner ends. With 10000 bytes left and 6000 taken, offset becomes
    // 6000 and left 4000; the next pass sends the rest.
    while (!Ended(tOwner) && *tRun.pbSending && eError == NET_ERROR_NONE) {
        // A queued send must have bytes left and stay inside the buffer; an empty one would
        // otherwise loop without progress.
        if (*tRun.pulLeft == 0 || !RunFits(tRun)) {
            Fail(tOwner, WexConnFailE::OutsideBuffer, NET_ERROR_NONE, 0);
            return;
        }
        uint32_t ulCount = *tRun.pulLeft;
        if (tOwner.pfnGrant != nullptr) {
            // The grant is capped at what is left, so a larger answer cannot send beyond the run.
            ulCount = std::min(ulCount, tOwner.pfnGrant(tOwner.pCookie, ulCount));
            if (ulCount == 0) {
                // The run stays queued with its offset; the owner has to see that serving starts
                // again.
                break;
            }
        }
        long lSent = 0;
        auto *pbFrom = tRun.pbBuffer + *tRun.pulOffset;
        eError = tOwner.pfnSend != nullptr ? tOwner.pfnSend(&lSent, *tRun.ptSocket, pbFrom, ulCount)
                                           : NetTcpSend(&lSent, *tRun.ptSocket, pbFrom, ulCount);
        // Taken at once, before a callback or trace can change errno.
        const int iErrno = errno;
        if (eError == NET_ERROR_NONE) {
            // Keeps the count within 0 and ulCount, so the unsigned subtraction below cannot wrap.
            uint32_t ulSent = static_cast<uint32_t>(std::clamp<long>(lSent, 0, ulCount));
            if (tOwner.pfnMoved != nullptr) {
                tOwner.pfnMoved(tOwner.pCookie, true, ulSent);
            }
            *tRun.pulLeft -= ulSent;
            *tRun.pulOffset += ulSent;
            if (*tRun.pulLeft == 0) {
                // Dropped before pfnRunDone, which may queue another send and add it again. Left
                // on without a run, a writable socket would wake select continually.
                MsgRemoveWriteSelect(*tRun.ptSocket);
                *tRun.pbSending = FALSE;
                *tRun.pulOffset = 0;
                if (!tOwner.pfnRunDone(tOwner.pCookie)) {
                    // False means the owner ended the connection, so the run is not touched again.
                    return;
                }
            }
        } else if (eError == NET_ERROR_WOULD_BLOCK || eError == NET_ERROR_INTERRUPTED) {
            // Not a failure: write interest is still on, so the next select pass resumes at the
            // same offset. The error value ends the loop.
            TraceMessageInline(1, 0, eTraceLevelVerbose, "Send Blocked with %lu to go",
                               static_cast<unsigned long>(*tRun.pulLeft));
        } else {
            Fail(tOwner, WexConnFailE::Send, eError, iErrno);
            return;
        }
    }
}

void WexConnServeReceive(const WexConnRunT &tRun, const WexConnOwnerT &tOwner)
{
    if (*tRun.pbSending) {
        Fail(tOwner, WexConnFailE::ReadWhileSending, NET_ERROR_NONE, 0);
        return;
    }
    if (*tRun.pulLeft == 0) {
        Fail(tOwner, WexConnFailE::ReadWithoutRun, NET_ERROR_NONE, 0);
        return;
    }
    NetErrorE eError = NET_ERROR_NONE;
    // Also ends when pfnRunDone queues a send, since buffer and counters then belong to that send.
    while (!Ended(tOwner) && !*tRun.pbSending && *tRun.pulLeft != 0 && eError == NET_ERROR_NONE) {
        if (!RunFits(tRun)) {
            Fail(tOwner, WexConnFailE::OutsideBuffer, NET_ERROR_NONE, 0);
            return;
        }
        long lReceived = 0;
        eError = NetTcpReceive(&lReceived, *tRun.ptSocket, tRun.pbBuffer + *tRun.pulOffset,
                               static_cast<long>(*tRun.pulLeft));
        const int iErrno = errno;
        if (eError == NET_ERROR_NONE) {
            uint32_t ulReceived = static_cast<uint32_t>(std::clamp<long>(lReceived, 0, *tRun.pulLeft));
            *tRun.pulLeft -= ulReceived;
            *tRun.pulOffset += ulReceived;
            if (tOwner.pfnMoved != nullptr) {
                tOwner.pfnMoved(tOwner.pCookie, false, ulReceived);
            }
            // Unlike the send side, the offset is not reset here: it holds the length received
            // until the next run is queued.
            if (*tRun.pulLeft == 0) {
                if (!tOwner.bReadsAlways) {
                    MsgRemoveReadSelect(*tRun.ptSocket);
                }
                if (!tOwner.pfnRunDone(tOwner.pCookie)) {
                    return;
                }
            }
        } else if (eError == NET_ERROR_WOULD_BLOCK || eError == NET_ERROR_INTERRUPTED) {
            /*
             * The rest of a run is often on its way: an owner with patience waits for it
             * here a little (never long enough to keep a message waiting) rather than go
             * round the whole message loop for every few kilobytes.
             */
            if (tOwner.lPatienceMs > 0 && NetWaitDescriptor(*tRun.ptSocket, POLLIN, tOwner.lPatienceMs) > 0) {
                // Cleared because continue tests the loop condition again, which stops on any
                // error.
                eError = NET_ERROR_NONE;
                continue;
            }
            TraceMessageInline(2, 0, eTraceLevelVerbose, "Receive would block");
        } else if (eError == NET_ERROR_CLOSED) {
            // The peer's close is an end of stream, not a system error, so errno is passed as 0.
            Fail(tOwner, WexConnFailE::Closed, eError, 0);
            return;
        } else {
            Fail(tOwner, WexConnFailE::Receive, eError, iErrno);
            return;
        }
    }
}

void WexConnServe(const WexConnRunT &tRun, const WexConnOwnerT &tOwner, NetSelectMaskT tMask)
{
    if (tMask == nullptr || Ended(tOwner) || *tRun.ptSocket < 0) {
        return;
    }
    if (tRun.pbConnecting != nullptr && *tRun.pbConnecting) {
        ServeConnect(tRun, tOwner, tMask);
        return;
    }
    // Taken before the send side runs, because its callbacks may close the socket and set the
    // field to -1.
    const bool bReadable = NetIsReadSelectSet(tMask, *tRun.ptSocket) != FALSE;
    if (*tRun.pbSending && NetIsWriteSelectSet(tMask, *tRun.ptSocket)) {
        WexConnServeSend(tRun, tOwner);
    }
    // Checked again for the same reason. If the send's completion queued a receive, that receive
    // is served in this same pass.
    if (bReadable && !Ended(tOwner) && *tRun.ptSocket >= 0) {
        WexConnServeReceive(tRun, tOwner);
    }
}

void WexConnForget(int32_t tSocket)
{
    if (tSocket >= 0) {
        MsgRemoveReadSelect(tSocket);
        MsgRemoveWriteSelect(tSocket);
        MsgRemoveExceptionSelect(tSocket);
    }
}

void WexConnClose(const WexConnRunT &tRun)
{
    if (*tRun.ptSocket >= 0) {
        NetSocketT tSocket = *tRun.ptSocket;
        // Interests go before the close, as the system may give the same descriptor number to the
        // next socket opened.
        WexConnForget(tSocket);
        NetClose(&tSocket);
        *tRun.ptSocket = -1;
    }
    *tRun.pbSending = FALSE;
    *tRun.pulLeft = 0;
    if (tRun.pbConnecting != nullptr) {
        *tRun.pbConnecting = FALSE;
    }
}

long WexConnUnread(int32_t tSocket)
{
    // FIONREAD only counts the waiting bytes; they stay in the socket for a later receive.
    int iBytes = 0;
    return tSocket >= 0 && ioctl(tSocket, FIONREAD, &iBytes) == 0 ? iBytes : -1L;
}

void WexConnWatchReads(int32_t tSocket, bool bOn)
{
    if (tSocket < 0) {
        return;
    }
    if (bOn) {
        MsgAddReadSelect(tSocket);
    } else {
        MsgRemoveReadSelect(tSocket);
    }
}

bool WexConnReadsWatched(int32_t tSocket)
{
    return tSocket >= 0 && MsgIsReadSelectSet(tSocket) != FALSE;
}
