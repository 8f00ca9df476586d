/*
 * xdr.h - the NDMP wire codec: the rules of the wire (record marks,
 * component codes, the caps on what a peer may announce), the template
 * engine that encodes framework objects as XDR (big-endian, RFC 4506) and
 * builds them back, the send and receive buffers with RPC record marking
 * (RFC 5531), and the TCP channel that joins an engine, two buffers and a
 * socket.
 *
 * Templates.  Each class that travels is described by a row pairing its
 * memory descriptor with a template of components, each ended by ';':
 *     b  boolean word           i  32-bit word          s  counted string
 *     o NAME  object inline     d  counted opaque       n N  fixed opaque
 *     I  64-bit, high word first                        h  16-bit value in a word
 *     c  8-bit value in a word  U v,NAME:...  union     A NAME  counted array
 *     p  memory-only slot (nothing on the wire)
 * b, i, h, c and I take the modifiers 'u' (unsigned) and digits (ignored).
 * A union arm is "<value>,<NAME>" or "DEFAULT,<NAME>"; the NAME NULL is an
 * arm without body and "A NAME" an arm holding a counted array.
 *
 * Each field's memory offset comes from the class template the object
 * model builds from the row's descriptor: the engine walks the template and
 * the descriptor side by side (a U covers two descriptor fields, "i;o;"; a
 * p covers one; every other component one of the matching kind), so the
 * engine and the object model can never disagree.
 */
#ifndef KT_NDMP_XDR_H
#define KT_NDMP_XDR_H

#include <stdio.h>

#include "list.h"
#include "net.h"
#include "objbase.h"
#include "qbtypes.h"

/* ------------------------------------------------------- the wire rules */

/* A record mark: one big-endian word, the top bit marks the last fragment. */
#define XDR_RECORD_MARK_SIZE 4L
#define XDR_RECORD_MARK_LAST 0x80000000UL
#define XDR_RECORD_MARK_LENGTH 0x7FFFFFFFUL
/* The largest record (fragments joined) a peer may send; a larger one ends the input. */
#define XDR_MAX_RECORD_SIZE (16L * 1024L * 1024L)
/* The encoding buffer a send buffer starts with. */
#define XDR_SEND_BUFFER_INITIAL 512L
/* The longest NAME of a union arm. */
#define XDR_MAX_ARM_NAME 80L
/* Every item on the wire fills whole words. */
#define XDR_UNIT 4L
#define XDR_PADDED(n) ((((n) + 3) / 4) * 4)

/*
 * How long a connect waits for the server to answer, and an NDMP
 * interchange for its reply: ketterow.cfg [NDMP] "Reply Timeout" (seconds).
 */
#define NDMP_SETTINGS_FILE "ketterow.cfg"
#define NDMP_SETTINGS_STANZA "NDMP"
#define NDMP_REPLY_TIMEOUT_KEY "Reply Timeout"
#define NDMP_REPLY_TIMEOUT_DEFAULT 600L
/* The setting's value, the default when it is missing or not positive; a process-wide limit set below wins. */
long XdrReplyTimeout();
/*
 * A process-wide limit in seconds for the connect, the greeting and every
 * interchange, in place of the setting, for a program that must end in a
 * known time (the installation check); 0 or less goes back to the setting.
 */
void XdrSetReplyTimeout(long lSeconds);
/* lSeconds, or the process-wide limit set above when that is shorter (the wait for a server's greeting). */
long XdrShorterTimeout(long lSeconds);

/* Component codes. */
typedef enum XdrComponentE {
    eXdrComponentInvalid = 0,
    eXdrComponentBoolean = 1,  /* b */
    eXdrComponentInteger = 2,  /* i */
    eXdrComponentString = 3,   /* s */
    eXdrComponentObject = 4,   /* o NAME */
    eXdrComponentData = 5,     /* d */
    eXdrComponentFixed = 6,    /* n N */
    eXdrComponentInt64 = 7,    /* I */
    eXdrComponentShort = 8,    /* h */
    eXdrComponentChar = 9,     /* c */
    eXdrComponentUnion = 10,   /* U */
    eXdrComponentArray = 11,   /* A NAME */
    eXdrComponentPointer = 12  /* p */
} XdrComponentE;

/* Results of the record reads and writes and of servicing a channel. */
typedef enum XdrResultE {
    eXdrResultDone = 0,     /* a whole record is ready / the queue is empty */
    eXdrResultMore = 1,     /* more data needed / more to write / nothing to do */
    eXdrResultError = 2,
    eXdrResultClosed = 3,   /* the peer closed / the connection is down */
    eXdrResultInvalid = 4   /* not a buffer or not a channel */
} XdrResultE;

/* ------------------------------------------------------ the object rows */

/* One row of an object table; a table ends at a row whose name is NULL. */
typedef struct XdrObjectDefinitionS {
    const char *pstrName;      /* class name, e.g. "NDMP_HEADER"; templates refer to it */
    long lSize;                /* sizeof the class's field structure, -1 for no check */
    long lMagic;               /* class magic */
    const char *pstrObjFormat; /* memory descriptor */
    const char *pstrXdrFormat; /* XDR template */
} XdrObjectDefinitionT;

/* ------------------------------------------------------------- classes */

#define XDR_MAGIC 0xC98CA555L
#define XDR_SEND_BUFFER_MAGIC 0xC9FED6D3L
#define XDR_RECEIVE_BUFFER_MAGIC 0xCA6ABA0AL
#define XDR_CHANNEL_MAGIC 0xC9BB1553L

/* The engine: its compiled templates (kept by class magic) and its channels. */
#define XDR_DESCRIPTOR "p;o;"
typedef struct XdrS {
    void *pEngine;   /* the compiled templates; memory only */
    ListO oChannels; /* XDR_CHANNEL */
} XdrS;
typedef XdrS *XdrO;

#define XDR_SEND_BUFFER_DESCRIPTOR "b;o;i;d;i;"
typedef struct XdrSendBufferS {
    BooleanT bError;
    ListO oQueue;          /* finished records (OBJ_DATA_FIELD), oldest first */
    int32_t lWriteOffset;  /* bytes of the oldest record already written */
    ObjDataFieldT tBuffer; /* the encoding buffer: capacity and data */
    int32_t lPosition;     /* bytes used in it, the record mark included */
} XdrSendBufferS;
typedef XdrSendBufferS *XdrSendBufferO;

#define XDR_RECEIVE_BUFFER_DESCRIPTOR "b;b;b;b;n4;i;i;i;d;p;p;"
typedef struct XdrReceiveBufferS {
    BooleanT bError;
    BooleanT bReadingMark;
    BooleanT bLastFragment;
    BooleanT bFirstRecord;
    ByteT atMark[4];
    int32_t lReceived;     /* bytes of the current record so far */
    int32_t lFragmentLeft;
    int32_t lMarkLeft;
    ObjDataFieldT tBuffer; /* the record buffer: capacity and data */
    ByteT *pEnd;           /* decode window over the last complete record */
    ByteT *pPosition;
} XdrReceiveBufferS;
typedef XdrReceiveBufferS *XdrReceiveBufferO;

#define XDR_CHANNEL_DESCRIPTOR "o;o;o;i;p;p;"
typedef struct XdrChannelS {
    XdrO oXdr;
    XdrSendBufferO oSendBuffer;
    XdrReceiveBufferO oReceiveBuffer;
    int32_t tSocket;
    FILE *pSendDebug;    /* open dump files or NULL */
    FILE *pReceiveDebug;
} XdrChannelS;
typedef XdrChannelS *XdrChannelO;

/* ---------------------------------------------------------- the engine */

BooleanT XdrInitialize(XdrO *poXdr, const XdrObjectDefinitionT *atObjects);
BooleanT XdrAddDefinitions(XdrO oXdr, const XdrObjectDefinitionT *atObjects);
BooleanT XdrTemplateCreate(XdrO oXdr, long lSize, long lMagic, const char *pstrName, const char *pstrObjFormat,
                           const char *pstrXdrFormat);
/* TRUE when the engine holds a template for the magic. */
BooleanT XdrHasTemplate(XdrO oXdr, long lMagic);
/* The least number of wire bytes an object of the class takes; -1 when unknown. */
long XdrMinimumWireSize(XdrO oXdr, long lMagic);

/* ---------------------------------------------------------- the buffers */

BooleanT XdrSendBufferInitialize(XdrSendBufferO *poBuffer);
BooleanT XdrReceiveBufferInitialize(XdrReceiveBufferO *poBuffer);
BooleanT XdrSendBufferStart(XdrSendBufferO oBuffer);
BooleanT XdrObjectSend(XdrO oXdr, XdrSendBufferO oBuffer, void *oObject);
BooleanT XdrRecordSend(NetSocketT tSocket, XdrSendBufferO oBuffer);
long XdrSendRecord(NetSocketT tSocket, XdrSendBufferO oBuffer, FILE *pDebug);
long XdrReceiveRecord(NetSocketT tSocket, XdrReceiveBufferO oBuffer, FILE *pDebug);
BooleanT XdrObjectReceive(void **poObject, XdrO oXdr, XdrReceiveBufferO oBuffer, long lMagic);
void XdrTraceReceiveBuffer(XdrReceiveBufferO oBuffer);
/* Bytes of the ready record not yet decoded. */
long XdrReceiveBufferLeft(XdrReceiveBufferO oBuffer);

/* ---------------------------------------------------------- the channel */

BooleanT XdrChannelConnect(XdrChannelO *poChannel, XdrO oXdr, const char *pstrHost, long lPort, short sFamily);
BooleanT XdrChannelDisconnect(XdrChannelO *poChannel);
long XdrChannelCheck(XdrChannelO oChannel);
BooleanT XdrChannelRecordStart(XdrChannelO oChannel);
BooleanT XdrChannelObjectSend(XdrChannelO oChannel, void *oObject);
BooleanT XdrChannelRecordSend(XdrChannelO oChannel);
BooleanT XdrChannelObjectReceive(void **poObject, XdrChannelO oChannel, long lMagic);
BooleanT XdrDebugSend(XdrChannelO oChannel, const char *pstrPath);
BooleanT XdrDebugReceive(XdrChannelO oChannel, const char *pstrPath);

#endif
