/*
 * wexconn.h - the connection of a Wex exchange and the run queued on it:
 * one non-blocking socket, one counted byte run at a time (a send or a
 * receive), served from the select pass of the message wait.  The session
 * (wexengine.cpp) and the restore (restore/wexrestore.cpp) both move their
 * bytes through it; what a finished or failed run means is theirs.
 *
 * The module owns what happens on the descriptor: sends, receives, the
 * select interest of a run, the completion of a non-blocking connect, the
 * count of unread bytes and the close.  It does not own the fields of the
 * run: the owner keeps them (the session in its context WexContextS, whose
 * layout other code reads) and hands the module a view of them.
 *
 * A run is complete when its last byte moved; the owner's pfnRunDone is
 * then called from inside the select handler, so it may queue the next run
 * at once.  Serving goes on while a run of the same direction is queued,
 * the socket takes or gives bytes and the owner has not ended.
 */
#ifndef KT_WEXSERVER_WEXCONN_H
#define KT_WEXSERVER_WEXCONN_H

#include <cstdint>

#include "net.h"
#include "qbtypes.h"

/* Why a run ended before its last byte, or what came that no run expects. */
enum class WexConnFailE {
    Send,             /* a send failed (eNet, iErrno) */
    Receive,          /* a receive failed (eNet, iErrno) */
    Closed,           /* the peer closed while bytes were awaited */
    Connect,          /* the connect failed (iErrno: the socket's error) */
    OutsideBuffer,    /* the run reaches past the end of its buffer */
    ReadWhileSending, /* the socket is readable while a send is queued */
    ReadWithoutRun    /* the socket is readable and nothing is expected */
};

/* The owner's fields of the run (a view: the module reads and writes them in place). */
struct WexConnRunT {
    int32_t *ptSocket;      /* the connection; -1 when closed */
    uint32_t *pulOffset;    /* position in the buffer of the next byte */
    uint32_t *pulLeft;      /* bytes still to move */
    BooleanT *pbSending;    /* the run is a send */
    BooleanT *pbConnecting; /* a connect is in progress (NULL: the owner never connects) */
    ByteT *pbBuffer;        /* the run's buffer, from offset 0 */
    uint32_t ulBufferSize;
};

/* What the module tells the owner and asks of it. */
struct WexConnOwnerT {
    void *pCookie;
    /* The run (or the connect) is complete; false when the owner ended the connection. */
    bool (*pfnRunDone)(void *pCookie);
    /* The run cannot go on; the owner decides what that ends. */
    void (*pfnFailed)(void *pCookie, WexConnFailE eFail, NetErrorE eNet, int iErrno);
    /* Optional: how many of ulWanted bytes may be sent now; 0 stops the send (the owner arranges its resumption). */
    uint32_t (*pfnGrant)(void *pCookie, uint32_t ulWanted);
    /* Optional: ulBytes moved (bSent: sent, else received). */
    void (*pfnMoved)(void *pCookie, bool bSent, uint32_t ulBytes);
    /* Optional: true once the owner has ended; nothing is served any more. */
    bool (*pfnEnded)(void *pCookie);
    /* Optional: the send routine (NULL: NetTcpSend). */
    NetErrorE (*pfnSend)(long *plSent, NetSocketT tSocket, void *pBuffer, long lLength);
    /* A receive that would block waits this long for more before it returns to the message loop; 0 not at all. */
    long lPatienceMs;
    /* Read interest stays on for the whole connection (it is the owner's to switch); else only while a receive is queued. */
    bool bReadsAlways;
};

/* Queues a run of ulBytes from offset 0 (write interest for a send; read interest for a receive unless bReadsAlways). */
void WexConnQueue(const WexConnRunT &tRun, const WexConnOwnerT &tOwner, bool bSend, uint32_t ulBytes);

/* Marks a connect in progress on a non-blocking socket: write and exception interest until it completes. */
void WexConnConnecting(const WexConnRunT &tRun);

/* The select pass found the socket ready in tMask: the connect, the send side, then the read side. */
void WexConnServe(const WexConnRunT &tRun, const WexConnOwnerT &tOwner, NetSelectMaskT tMask);
/* The send side alone (the socket is writable). */
void WexConnServeSend(const WexConnRunT &tRun, const WexConnOwnerT &tOwner);
/* The read side alone (the socket is readable). */
void WexConnServeReceive(const WexConnRunT &tRun, const WexConnOwnerT &tOwner);

/* Drops every interest of the socket, without closing it. */
void WexConnForget(int32_t tSocket);
/* Drops every interest, closes the socket (-1 after), and leaves no run queued. */
void WexConnClose(const WexConnRunT &tRun);

/* Bytes the peer sent that are not read yet; -1 when that cannot be told. */
long WexConnUnread(int32_t tSocket);
/* Read interest on or off. */
void WexConnWatchReads(int32_t tSocket, bool bOn);
/* Whether read interest is on. */
bool WexConnReadsWatched(int32_t tSocket);

#endif
