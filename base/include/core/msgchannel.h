/*
 * msgchannel.h - message channels: one TCP connection over which packets
 * (msgbase.h) travel, its record, the channel map of the process, the
 * framing of packets on the socket in both directions, the control messages
 * a channel handles itself, output queues, going down, lingering and
 * closing.
 *
 * Framing.  An IPC channel (the connection to the communications manager,
 * and each process connection the communications manager accepts) carries
 * whole packets, prefix included.  Any other channel carries only the
 * buffer record (bytes 192 onward); the receiver rebuilds the prefix with
 * routing word 0 and source and destination {-1, channel id}.  A length
 * word below 200 (192 + the 8-byte record head), a record length below 8 or
 * a record that does not fill the packet exactly, and a length above
 * MSG_PACKET_MAX_LENGTH are refused: the channel goes down.
 *
 * Input memory.  The buffer of a packet being received grows with the
 * bytes that actually arrive (a first block, then doubling up to the
 * announced length), never with the length a peer announces.  The bytes
 * held for unfinished packets count against one limit per process
 * (MSG_CHANNEL_INPUT_LIMIT); a channel whose packet would pass it goes
 * down.  A connection holds at most one unfinished packet, so its own
 * share is bounded by MSG_PACKET_MAX_LENGTH.
 *
 * Sockets and select masks are net.h; the receive queue and the select loop
 * that drive channels are the receiving side of the messaging unit.
 */
#ifndef KT_CORE_MSGCHANNEL_H
#define KT_CORE_MSGCHANNEL_H

#include "msgbase.h"
#include "net.h"

/* Bytes a process may hold for packets that have not yet arrived whole, over all its channels. */
#define MSG_CHANNEL_INPUT_LIMIT (256L * 1024L * 1024L)

/* --------------------------------------------------------- channel record */

#define MSG_CHANNEL_MAGIC 0xC912BD30L
#define MSG_CHANNEL_DESCRIPTOR "i;p;o;o;o;o;b;b;b;b;b;b;o;o;i;d;i;b;n512;"
#define MSG_CHANNEL_STAGING_SIZE 512

typedef struct MsgChannelS {
    int32_t lChannelId;         /* id in the channel map, above 0; 0 for an unmapped GUI channel */
    NetSocketT tSocket;         /* -1 once closed */
    MsgAddressO oRemoteAddress; /* the process at the other end; may be NULL */
    MsgAddressO oChannelAddress; /* {NULL, lChannelId}; NULL when unmapped */
    MsgAddressO oProxyPeer;      /* set by MSG_PROXY_SOURCE_MSG */
    ListO oOutputList;           /* MSG_PACKET objects to write, the first being written */
    BooleanT bDown;
    BooleanT bBlocking;
    BooleanT bNotifyDown;
    BooleanT bClosing;
    BooleanT bIsIpcChannel;
    BooleanT bWaitingForOk;
    void *oAuthCookie;
    void *oCookie;               /* the opener's cookie while waiting for OK */
    int32_t lSendOffset;         /* reached in the first output packet */
    ObjDataFieldT tInputBuffer;  /* the packet being received so far: the block and its size (not the packet's length) */
    int32_t lRecvOffset;         /* bytes of that packet present (a data channel counts the rebuilt prefix) */
    BooleanT bNdmpChannel;
    ByteT atBufferHeader[MSG_CHANNEL_STAGING_SIZE]; /* the incoming prefix or record head */
} MsgChannelS;

/* --------------------------------------------- data-channel record classes */

/* Address families as numbered on the wire (the same numbers as net.h's containers). */
#define MSG_FAMILY_INET 2L
#define MSG_FAMILY_INET6 26L

typedef enum MsgChannelErrorE {
    MSG_CHANNEL_ERROR_NONE = 0,
    MSG_CHANNEL_ERROR_ACCEPT_FAILED = 1,
    MSG_CHANNEL_ERROR_TIMEOUT = 2,
    MSG_CHANNEL_ERROR_EXCEPTION = 3
} MsgChannelErrorE;

typedef enum MsgChannelConnectTypeE {
    eMsgChannelConnectTypeNormal = 0,
    eMsgChannelConnectTypeTunnel = 1
} MsgChannelConnectTypeE;

#define MSG_CONNECT_MAGIC 0xC90CF834L
/*
 * The last field, the one-time token that the connecting side must show
 * first on the new connection, follows the five fields every opener sends.
 */
#define MSG_CONNECT_DESCRIPTOR "b;i;o;i;o;s;"
typedef struct MsgConnectS {
    BooleanT bSuccess;  /* the opener has a listening socket */
    int32_t lErrorCode; /* 1 listen failed, 2 no port bound, 3 no socket */
    void *oCookie;
    int32_t lFamily;    /* MSG_FAMILY_INET or MSG_FAMILY_INET6 */
    void *oQualifier;   /* MSG_CONNECT_INET */
    char *pstrToken;    /* MSG_CHANNEL_TOKEN_LENGTH hexadecimal digits (datachannel.h) */
} MsgConnectS;
typedef struct MsgConnectS *MsgConnectO;

#define MSG_CONNECT_INET_MAGIC 0xC91693B5L
#define MSG_CONNECT_INET_DESCRIPTOR "i;i;"
typedef struct MsgConnectInetS {
    int32_t lPort;
    int32_t lAddress; /* 1 when the port was registered with the tunnel */
} MsgConnectInetS;
typedef struct MsgConnectInetS *MsgConnectInetO;

#define MSG_CONNECTED_MAGIC 0xCA0B44EAL
#define MSG_CONNECTED_DESCRIPTOR "b;i;o;o;"
typedef struct MsgConnectedS {
    BooleanT bSuccess;
    int32_t lErrorCode; /* MsgChannelErrorE */
    MsgAddressO oAddress; /* the new channel's address on success */
    void *oCookie;
} MsgConnectedS;
typedef struct MsgConnectedS *MsgConnectedO;

#define MSG_CONNECTING_MAGIC 0xCA08F0ABL
#define MSG_CONNECTING_DESCRIPTOR "o;p;o;i;i;i;i;i;o;i;"
typedef struct MsgConnectingS {
    MsgAddressO oRemoteAddress;
    NetSocketT tSocket;
    TimeTimeoutO oTimeout;
    int32_t eIpcChannel;
    int32_t eBlocking;
    int32_t eNotifyDown;
    int32_t eWaitForOk;
    int32_t eSendOk;
    void *oCookie;
    int32_t lType; /* MsgChannelConnectTypeE */
} MsgConnectingS;
typedef struct MsgConnectingS *MsgConnectingO;

#define MSG_TUNNEL_LISTEN_REQUEST_MAGIC 0xC923000CL
#define MSG_TUNNEL_LISTEN_REQUEST_DESCRIPTOR "i;o;o;"
typedef struct MsgTunnelListenRequestS {
    int32_t lPort;
    MsgAddressO oTarget;
    void *oExtension;
} MsgTunnelListenRequestS;
typedef struct MsgTunnelListenRequestS *MsgTunnelListenRequestO;

/* Payload of MSG_PROXY_SOURCE_MSG (2722). */
#define MSG_PROXY_SOURCE_MAGIC 0xC8B8B32FL
#define MSG_PROXY_SOURCE_DESCRIPTOR "o;o;"
typedef struct MsgProxySourceS {
    MsgAddressO oPeerAddress;
    void *oExtension;
} MsgProxySourceS;
typedef struct MsgProxySourceS *MsgProxySourceO;

/* Payload of MSG_SET_PROCESS_CONTEXT_REQUEST_MSG (2720). */
#define SET_PROCESS_CONTEXT_REQUEST_MAGIC 0xCF52C585L
#define SET_PROCESS_CONTEXT_REQUEST_DESCRIPTOR "o;o;"
typedef struct SetProcessContextRequestS {
    void *oObject;
    void *oExtension;
} SetProcessContextRequestS;

/* Task bodies that the channel converts for a process without new-style tasks. */
#define PMGR_TASK_MAGIC 0xC9C6BE8DL
#define PMGR_TASK_DESCRIPTOR "o;i;o;i;"
typedef struct PmgrTaskS {
    MsgAddressO oSource;
    int32_t lInterfaceType;
    void *oUserArguments;
    int32_t lCookie;
} PmgrTaskS;
#define PMGR_TASK_EXT_MAGIC 0xCA729367L
#define PMGR_TASK_EXT_DESCRIPTOR "o;i;o;i;o;o;"
typedef struct PmgrTaskExtS {
    MsgAddressO oSource;
    int32_t lInterfaceType;
    void *oUserArguments;
    int32_t lCookie;
    TaskContextO oTaskContext;
    void *oExtension;
} PmgrTaskExtS;

/* --------------------------------------------------------------- creation */

/*
 * The general creator behind every kind of channel: sets the socket to the
 * channel's blocking mode (a close stays a normal close: queued data reaches
 * the peer; only MsgChannelAbort resets) and, for a mapped channel,
 * assigns the next id, builds the channel address, inserts the record into
 * the channel map and adds the socket to the read set of the messaging
 * select mask.  The remote address is referenced.  *poChannel (optional)
 * gets a new reference.
 */
BooleanT MsgChannelCreateInternal(MsgChannelO *poChannel, NetSocketT tSocket, MsgAddressO oRemoteAddress,
                                  BooleanT bBlocking, BooleanT bNotifyDown, BooleanT bIsIpcChannel,
                                  BooleanT bWaitingForOk, BooleanT bMapped);
/* A process connection accepted by the communications manager. */
BooleanT MsgChannelCreateIpc(NetSocketT tSocket);
BooleanT MsgChannelCreate(MsgChannelO *poChannel, NetSocketT tSocket);
BooleanT MsgChannelCreateGui(MsgChannelO *poChannel, NetSocketT tSocket, BooleanT bForeman);
BooleanT MsgAllowMultipleNdmpChannels();
BooleanT MsgChannelCreateNdmp(MsgAddressO *poAddress);

/* -------------------------------------------------------------------- use */

BooleanT MsgChannelDispatch(MsgChannelO oChannel, MsgPacketO *poPacket);
BooleanT MsgChannelAddPacket(MsgChannelO oChannel, MsgPacketO *poPacket);
BooleanT MsgChannelOutputData(MsgChannelO oChannel);
BooleanT MsgChannelReceiveData(MsgPacketO *poPacket, MsgChannelO oChannel);
BooleanT MsgChannelClose(MsgAddressO *poAddress);
BooleanT MsgChannelFlush(MsgAddressO oAddress);
BooleanT MsgChannelAddress(MsgAddressO *poAddress, MsgChannelO oChannel);
NetSocketT MsgChannelSocket(MsgChannelO oChannel);
BooleanT MsgChannelIsDown(MsgChannelO oChannel);
long MsgChannelOutputCount(MsgChannelO oChannel);
BooleanT MsgGetChannel(MsgChannelO *poChannel, MsgAddressO oAddress);
BooleanT MsgChannelSetAuth(MsgAddressO oAddress, void *oCookie);
BooleanT MsgChannelGetAuth(void **poCookie, MsgAddressO oAddress);
BooleanT MsgGetProxyPeer(MsgAddressO *poPeer, MsgMessageO oMessage);
BooleanT MsgIsFromAProxy(MsgMessageO oMessage);

/* Takes a channel down: closes the socket, drops queued output, tells the owner. */
BooleanT MsgChannelDown(MsgChannelO oChannel);
/*
 * Takes a channel down with a reset (no linger): for a peer that broke the
 * framing, and for an abort.  A channel taken down with output still
 * queued is reset too; otherwise going down is a normal close.
 */
BooleanT MsgChannelAbort(MsgChannelO oChannel);
/*
 * Starts the orderly end of a channel: MSG_DISCONNECT_MSG goes out, the
 * queued output drains, then the sending side is shut down and the channel
 * waits (reading) for the peer to close, at most the linger time.
 */
BooleanT MsgChannelLinger(MsgChannelO oChannel);
/* Takes down the lingering channels whose time is up (run by every select pass). */
void MsgChannelExpireLingering();
/* How long a lingering channel is given to drain and be closed by its peer. */
#define MSG_CHANNEL_LINGER_SECONDS 300L

/*
 * Input readiness, called by the select loop for a read-ready channel: one
 * packet is received and appended to the own receive queue (dropped while
 * messaging is not yet initialized).
 */
BooleanT MsgChannelInputReady(MsgChannelO oChannel);

/*
 * For a program that serves many connections (the communications manager).
 *
 * MsgChannelReceiveAll reads what the socket holds (256 KiB a read, a few
 * reads while each fills the buffer) and hands every complete packet to
 * fnTake in arrival order, the reference with it; the part of a packet
 * that has not all arrived waits in the channel's input as with
 * MsgChannelReceiveData, and the same length checks and control messages
 * apply.  The count of packets handed over; the channel may be down after.
 *
 * A channel with deferred output queues what MsgChannelDispatch gives it
 * until MsgChannelFlushDeferred, which sends each such channel's queue in
 * gathered sends: the packets routed in one pass go out together.
 */
typedef void (*MsgChannelTakeFnT)(MsgPacketO *poPacket, void *pCookie);
long MsgChannelReceiveAll(MsgChannelO oChannel, MsgChannelTakeFnT fnTake, void *pCookie);
/*
 * The same, offering each packet that lies whole in one read, passed the
 * length checks and is none of the control messages a channel acts on, to
 * fnBytes first: its bytes (which fnBytes may change) are valid during the
 * call only, and TRUE means fnBytes took the packet.  What it does not take
 * goes to fnTake as a packet.  Only packets of IPC channels that pass no
 * inbound check are offered (the communications manager's), and none while
 * the library-verbose trace is on, so that every packet is traced as before.
 */
typedef BooleanT (*MsgChannelBytesFnT)(ByteT *pbPacket, long lLength, void *pCookie);
long MsgChannelReceiveAllBytes(MsgChannelO oChannel, MsgChannelBytesFnT fnBytes, MsgChannelTakeFnT fnTake,
                               void *pCookie);
void MsgChannelSetDeferredOutput(MsgChannelO oChannel, BooleanT bDeferred);
/*
 * A copy of a whole packet's bytes for a channel with deferred output, sent
 * at the next flush after what was queued for the channel before it, with
 * no packet made: FALSE (nothing queued) when the channel is not an IPC
 * channel with deferred output that is up and not waiting for its OK.
 */
BooleanT MsgChannelDispatchBytes(MsgChannelO oChannel, const ByteT *pbPacket, long lLength);
void MsgChannelFlushDeferred();
/*
 * Bytes given to MsgChannelDispatchBytes for the channel that the system
 * has not taken yet.  A caller that stops reading a sender while they are
 * many asks to be told when they are all gone (MsgChannelNotifyWhenDrained,
 * FALSE when there are none): the handler is called once, when the last
 * of them is taken, queued as a packet, or dropped with the channel.
 */
long MsgChannelDeferredBytes(MsgChannelO oChannel);
typedef void (*MsgChannelDrainedFnT)(MsgChannelO oChannel);
void MsgChannelSetDrainedHandler(MsgChannelDrainedFnT fnDrained);
BooleanT MsgChannelNotifyWhenDrained(MsgChannelO oChannel);

/*
 * The inbound check that packets from the communications manager pass on
 * the own IPC channel before they are handed out.  The receiving side
 * installs it; it returns TRUE to hand the packet out and FALSE when it
 * consumed the packet (and then released it).  Without one, every packet
 * is handed out.
 */
typedef BooleanT (*MsgInboundCheckFnT)(MsgPacketO *poPacket);
void MsgChannelSetInboundCheck(MsgInboundCheckFnT fnCheck);

#endif
