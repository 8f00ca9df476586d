/*
 * msginternal.h - what the source files of the messaging unit share among
 * themselves (and with the library's own tests and fuzz targets): the
 * per-context start-up pieces, packet bytes, the machine-name rule, the
 * channel look-up by id, the receive framing step by step, and the queue
 * to the own process.
 */
#ifndef KT_CORE_MSGINTERNAL_H
#define KT_CORE_MSGINTERNAL_H

#include "context.h"
#include "msgbase.h"

/* ---- per-context pieces (called by MsgInitializeThread / MsgReleaseThread) */

BooleanT MsgNamesInitializeThread(QuillboxContextT *ptQbContext);
void MsgNamesReleaseThread(QuillboxContextT *ptQbContext);
BooleanT MsgChannelsInitializeThread(QuillboxContextT *ptQbContext);
/* Lingers and drains the channels (unless a quick exit), then releases them. */
void MsgChannelsReleaseThread(QuillboxContextT *ptQbContext);
BooleanT MsgChannelCreateTemplate();

/* ---- objects from outside */

/* TRUE when the object is of the class and has exactly the shape this program knows. */
BooleanT MsgObjectHasShape(const void *oObject, long lMagic, const char *pstrDescriptor);

/* ---- messages and packets */

/* The MSG_PACKET template (NULL before the unit's start-up). */
ObjTemplateT MsgPacketTemplate();
/* A message made of these parts, whose references it takes over. */
MsgMessageO MsgMessageAssemble(MsgAddressO oDestination, MsgAddressO oSource, MsgTypeT tMsgType, void *oObject);

/* The packet's bytes and length; FALSE for anything but a packet of at least 200 bytes. */
BooleanT MsgPacketBytes(MsgPacketO oPacket, ByteT **ppbData, long *plSize);
/* A new packet owning the pool block pData of lSize bytes (freed on failure too). */
BooleanT MsgPacketTakeBuffer(MsgPacketO *poPacket, void *pData, long lSize);
/* A new packet holding a copy of lSize bytes. */
BooleanT MsgPacketCreateFromBytes(MsgPacketO *poPacket, const void *pData, long lSize);
/*
 * The serialized payload inside the packet: its bytes and length, from the
 * record at 192, bounded by the packet; FALSE when the record does not fit.
 */
BooleanT MsgPacketPayload(MsgPacketO oPacket, const ByteT **ppbObject, long *plObjectSize);

/* ---- machine names */

/* A new copy of the machine name of an id (NULL for -1); FALSE when the id names no machine. */
BooleanT MsgMachineIdToName(char **ppstrMachineName, MsgMachineIdT tMachineId);

/* ---- channels */

/* The mapped channel of that id, without a new reference; NULL when there is none. */
MsgChannelO MsgChannelFindById(long lChannelId);
/* Its remote address, proxy peer and NDMP flag (without new references). */
MsgAddressO MsgChannelRemoteAddress(MsgChannelO oChannel);
MsgAddressO MsgChannelProxyPeer(MsgChannelO oChannel);
BooleanT MsgChannelIsNdmp(MsgChannelO oChannel);

/* What one step of the receive framing came to. */
typedef enum MsgInputResultE {
    eMsgInputMore = 0,    /* more bytes are needed */
    eMsgInputPacket = 1,  /* a packet is complete */
    eMsgInputRefused = 2  /* the bytes are not a packet: the channel must go down */
} MsgInputResultE;
/* Where the next bytes of the packet go and how many are wanted (always above 0). */
long MsgChannelInputWindow(MsgChannelO oChannel, ByteT **ppbWhere);
/* Accounts lReceived bytes put at the window; a complete packet is handed out. */
MsgInputResultE MsgChannelInputAdvance(MsgChannelO oChannel, long lReceived, MsgPacketO *poPacket);
/* Forgets a partly received packet. */
void MsgChannelInputReset(MsgChannelO oChannel);
/* Bytes the process's channels hold for unfinished packets, and the limit on them (0 restores the default). */
long MsgChannelInputHeld();
void MsgChannelSetInputLimit(long lBytes);

/*
 * The control messages a channel handles itself (disconnect, flush, the
 * process manager's orders, the OK of a new channel) are acted on; TRUE
 * when the packet is to be handed out, FALSE when it was consumed (and
 * released) or refused.
 */
BooleanT MsgChannelActOnPacket(MsgChannelO oChannel, MsgPacketO *poPacket);
/* Whether MsgChannelActOnPacket may act on or change a packet of this type. */
bool MsgChannelActsOnType(MsgTypeT tMsgType);
/* Whether the channel's packets pass the inbound check (MsgChannelSetInboundCheck) before they are handed out. */
bool MsgChannelChecksInbound(MsgChannelO oChannel);

/*
 * The read-ahead buffer whose bytes MsgChannelDispatchBytes may send from
 * where they lie instead of copying them (empty range: none), and the send
 * of such lent bytes, due before the buffer is read into again (false when
 * some channel did not take all of them).
 */
void MsgChannelSetLendable(const ByteT *pbStart, const ByteT *pbEnd);
bool MsgChannelSendLent();

/* Queues a packet built from the addresses, type and payload to the own receive queue. */
BooleanT MsgQueueToSelf(MsgAddressO oDestination, MsgAddressO oSource, MsgTypeT tMsgType, void *oObject);

#endif
