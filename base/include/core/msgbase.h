/*
 * msgbase.h - message addresses, messages and packets: the records every
 * framework process exchanges, the packet layout that carries them over a
 * connection, the machine ids used inside packets, the routing word, the
 * well-known process addresses, and the messaging unit's start-up.
 *
 * A message is a message type plus at most one object, which travels in
 * its serialized form (objserial.h).  The packet layout below is the one
 * place that defines what goes on the wire; every field is a little-endian
 * 32-bit word.
 *
 *   bytes    field                     value
 *   0-3      routing word              see MsgRoutingWord
 *   4-7      lLength                   total packet length, these 192 bytes included
 *   8-15     source                    machine id, process id
 *   16-23    destination               machine id, process id (or channel id)
 *   24-27    tMsgType                  message type
 *   28-31    bMore                     0
 *   32-191   reserved                  zero
 *   192-195  record length             8 + length of the serialized object
 *   196-199  record type               the message type again
 *   200-     object                    serialized payload (a NULL payload is one 0 byte)
 *
 * Bytes 192 onward are one buffer record.  On a data channel only that
 * record travels; the receiver rebuilds the prefix (msgchannel.h).
 *
 * Channels and the channel API are in msgchannel.h; names of message types
 * in msgnames.h.
 */
#ifndef KT_CORE_MSGBASE_H
#define KT_CORE_MSGBASE_H

#include "msgnames.h"
#include "msgtypes.h"
#include "objbase.h"
#include "qbtypes.h"

/* ------------------------------------------------------ well-known ids */

#define MSG_PROC_ID_NONE 0L              /* a process that asks to be adopted */
#define MSG_PROC_ID_PROCESS_MANAGER 1L
#define MSG_PROC_ID_COMMS_MANAGER 2L
#define MSG_PROC_ID_NETWORK_MANAGER 3L
#define MSG_PROC_ID_LOG_DAEMON 7L
#define MSG_PROC_ID_AUDITOR 8L
#define MSG_PROC_ID_TUNNEL 11L

/* ------------------------------------------------------------ machine ids */

typedef int32_t MsgMachineIdT;
#define MSG_MACHINE_ID_LOCAL 1    /* the own machine */
#define MSG_MACHINE_ID_CHANNEL (-1) /* no machine: a channel address */
/* Routing word of a packet for another machine: the network manager forwards it. */
#define MSG_ROUTE_OTHER_MACHINE MSG_PROC_ID_NETWORK_MANAGER

/* ------------------------------------------------------------- packet form */

#define MSG_PACKET_HEADER_SIZE 32L
#define MSG_PACKET_PREFIX_SIZE 192L
#define MSG_PACKET_RECORD_OFFSET MSG_PACKET_PREFIX_SIZE
#define MSG_PACKET_RECORD_HEAD 8L
#define MSG_PACKET_OBJECT_OFFSET (MSG_PACKET_PREFIX_SIZE + MSG_PACKET_RECORD_HEAD)
/* The shortest packet: prefix and record head (a record with no object bytes). */
#define MSG_PACKET_MIN_LENGTH MSG_PACKET_OBJECT_OFFSET
/* The longest packet built or accepted: a length word above it is refused. */
#define MSG_PACKET_MAX_LENGTH (64L * 1024L * 1024L)

/* Offsets of the header words. */
#define MSG_PACKET_AT_MSG_ID 0
#define MSG_PACKET_AT_LENGTH 4
#define MSG_PACKET_AT_SOURCE_MACHINE 8
#define MSG_PACKET_AT_SOURCE_PROCESS 12
#define MSG_PACKET_AT_DEST_MACHINE 16
#define MSG_PACKET_AT_DEST_PROCESS 20
#define MSG_PACKET_AT_MSG_TYPE 24
#define MSG_PACKET_AT_MORE 28
#define MSG_PACKET_AT_RECORD_LENGTH 192
#define MSG_PACKET_AT_RECORD_TYPE 196

/* The address as it travels in a packet. */
typedef struct MsgPacketAddressS {
    MsgMachineIdT tMachineId;
    int32_t tProcessId;
} MsgPacketAddressT;

/* The 32-byte header at the start of every packet (little-endian words). */
typedef struct MsgHeaderS {
    int32_t tMsgId; /* the routing word */
    int32_t lLength;
    MsgPacketAddressT tSource;
    MsgPacketAddressT tDestination;
    int32_t tMsgType;
    int32_t bMore;
} MsgHeaderT;
static_assert(sizeof(MsgHeaderT) == MSG_PACKET_HEADER_SIZE, "the packet header is 32 bytes");

/* The routing word of a packet for that destination. */
int32_t MsgRoutingWord(const MsgPacketAddressT *ptDestination);

/* Reads or writes the header words of the packet bytes (at least 32 of them). */
void MsgHeaderRead(MsgHeaderT *ptHeader, const ByteT *pbPacket);
void MsgHeaderWrite(ByteT *pbPacket, const MsgHeaderT *ptHeader);

/* ------------------------------------------------------------------ classes */

#define MSG_ADDRESS_MAGIC 0xC8CD2676L
#define MSG_ADDRESS_DESCRIPTOR "s;i;"
#define MSG_MESSAGE_MAGIC 0xC8C71546L
#define MSG_MESSAGE_DESCRIPTOR "o;o;i;i;o;"
#define MSG_PACKET_MAGIC 0xC9736716L
#define MSG_PACKET_DESCRIPTOR "d;"

/* A process on a machine, or (NULL machine) one channel of the own process. */
typedef struct MsgAddressS {
    char *pstrMachineName; /* owned; NULL for a channel address */
    int32_t tProcessId;    /* the channel id for a channel address */
} MsgAddressS;

typedef struct MsgMessageS {
    MsgAddressO oDestination; /* owned reference */
    MsgAddressO oSource;      /* owned reference */
    int32_t lFlags;           /* 0 */
    int32_t tMsgType;
    void *oObject; /* the payload, owned reference; NULL for none */
} MsgMessageS;
typedef struct MsgMessageS *MsgMessageO;

typedef struct MsgPacketS {
    ObjDataFieldT tMessage; /* the packet bytes, owned */
} MsgPacketS;
typedef struct MsgPacketS *MsgPacketO;

/* ----------------------------------------------------- constructors, decoders */

BooleanT MsgCreateAddress(MsgAddressO *poAddress, const char *pstrMachineName, ProcIdT tProcId);
BooleanT MsgChannelCreateAddress(MsgAddressO *poAddress, MsgChannelO oChannel);
BooleanT MsgCreate(MsgMessageO *poMessage, MsgAddressO oDestination, MsgTypeT tMsgType, void *oObject);
BooleanT MsgCreatePacket(MsgPacketO *poPacket, MsgAddressO oDestination, MsgAddressO oSource, MsgTypeT tMsgType,
                         void *oObject);
BooleanT MsgRedirectPacket(MsgAddressO oAddress, MsgPacketO oPacket);
BooleanT MsgMessageToPacket(MsgPacketO *poPacket, MsgMessageO oMessage);
BooleanT MsgMessageFromPacket(MsgMessageO *poMessage, MsgPacketO oPacket);
BooleanT MsgObjectFromPacketInternal(void **pObject, MsgPacketO oPacket, long lMagic);
#define MsgObjectFromPacket(poObject, oPacket, lMagic)                                                          \
    MsgObjectFromPacketInternal((void **)(poObject), (oPacket), (lMagic))
BooleanT MsgAddressToPacketAddress(MsgAddressO oAddress, MsgPacketAddressT *ptPacketAddress);
BooleanT MsgAddressFromPacketAddress(MsgAddressO *poAddress, const MsgPacketAddressT *ptPacketAddress);
BooleanT MsgMachineNameToId(MsgMachineIdT *ptMachineId, const char *pstrMachineName);
BooleanT MsgMachineIsServer(const char *pstrMachineName);

/* --------------------------------------------------------------- accessors */

MsgTypeT MsgType(MsgMessageO oMessage);
BooleanT MsgGetSource(MsgAddressO *poAddress, MsgMessageO oMessage);
BooleanT MsgGetDestination(MsgAddressO *poAddress, MsgMessageO oMessage);
BooleanT MsgGetSender(MsgAddressO *poAddress, MsgMessageO oMessage);
BooleanT MsgGetSenderFromSource(MsgAddressO *poAddress, MsgAddressO oSource);
BooleanT MsgGetObjectInternal(void **poObject, MsgMessageO oMessage, long lMagic);
#define MsgGetObject(poObject, oMessage, lMagic) MsgGetObjectInternal((void **)(poObject), (oMessage), (lMagic))
ProcIdT MsgGetProcessId(MsgAddressO oAddress);
long MsgGetChannelId(MsgAddressO oAddress);
const char *MsgGetMachineName(MsgAddressO oAddress);
MsgTypeT MsgPacketMsgType(MsgPacketO oPacket);
BooleanT MsgPacketIsFromChannel(MsgPacketO oPacket);

/* The fixed addresses, owned by the messaging unit (callers take no reference). */
MsgAddressO MsgLocalAddress();
MsgAddressO MsgProcMgrAddress();
MsgAddressO MsgCommMgrAddress();
MsgAddressO MsgNetMgrAddress();
MsgAddressO MsgLogDaemonAddress();
MsgAddressO MsgAuditorAddress();
MsgAddressO MsgTunnelAddress();
MsgAddressO MsgChannelDummyAddress();

/* The shared time-outs of the unit (never, immediate); owned by the unit. */
TimeTimeoutO MsgTimeoutNever();
TimeTimeoutO MsgTimeoutImmediate();
/* qbnmgr.cfg [Network] "Tunnel Port" as read at start-up (0: no tunnel). */
long MsgTunnelPort();

/* -------------------------------------------------------------- comparisons */

BooleanT MsgIsAChannel(MsgAddressO oAddress);
BooleanT MsgIsFromAChannel(MsgMessageO oMessage);
BooleanT MsgAddressEqual(MsgAddressO oAddress1, MsgAddressO oAddress2);
BooleanT MsgAddressMachinesEqual(MsgAddressO oAddress1, MsgAddressO oAddress2);
BooleanT MsgAddressIsFrom(MsgAddressO oProcess, MsgAddressO oAddress);
BooleanT MsgIsFrom(MsgMessageO oMessage, MsgAddressO oAddress);
BooleanT MsgIsLocalMachine(MsgAddressO oAddress);
BooleanT MsgIsFromLocalMachine(MsgMessageO oMessage);

/* ------------------------------------------------------------ unit start-up */

/* Builds the address, message and packet templates again. */
BooleanT MsgCreateTemplates();
/* Brings the own address up to the process's current id. */
BooleanT MsgCreateLocalAddress();

struct QuillboxContextS;
BooleanT MsgInitialize();
BooleanT MsgInitializeThread(struct QuillboxContextS *ptQbContext);
void MsgReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
