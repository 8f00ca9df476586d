/*
 * net.h - sockets: a thin layer over the system's TCP and UDP sockets.
 *
 * Sockets are bare descriptors (NetSocketT, -1 for none).  Socket addresses
 * travel in one 32-byte container for IPv4 and IPv6 whose family numbers are
 * the framework's own (NET_AF_INET 2, NET_AF_INET6 26), whatever the host
 * calls them; the translation to the host's socket addresses happens inside
 * this module only.  Container layout:
 *
 *     bytes  0-1   family (16 bits, host byte order)
 *     bytes  2-3   port, network byte order
 *     IPv4:  bytes 4-7 the address, the rest zero
 *     IPv6:  bytes 4-7 flow information, bytes 8-23 the address,
 *            bytes 24-27 the scope, the rest zero
 *
 * Sends, receives, accepts, connects and waits return a NetErrorE; the
 * option and set-up calls return BooleanT and trace what failed with the
 * system's error text.
 *
 * Every socket made here (by NetOpen or NetAccept) is close-on-exec; the
 * hand-over of a socket to a child clears that flag itself.  Sends never
 * raise SIGPIPE.  NetClose half-closes a connection (shutdown of the
 * sending side) before closing the descriptor, so queued data still reaches
 * the peer; only a socket set to NetSetNoLinger is reset on close.
 *
 * Select masks hold descriptors 0 to 1023.  A descriptor outside that range
 * is refused when it is added (FALSE and a trace), so a mask never writes
 * outside its sets; the waits are done with poll(), not select().
 *
 * One wait.  Every wait on descriptors in the library, and in the programs
 * built on it, goes through NetWaitDescriptors; the select pass of the
 * messaging layer (msgapi.h) is its main caller.
 *
 * Sockets, options and transfers are net.cpp; addresses, look-ups and the
 * port ranges netaddr.cpp; the descriptor wait and the masks netwait.cpp.
 */
#ifndef KT_CORE_NET_H
#define KT_CORE_NET_H

#include <poll.h>

#include "list.h"
#include "objbase.h"
#include "timebase.h"

/* ---- Sockets and addresses -------------------------------------------- */

typedef long NetSocketT;

/* Address families as the framework numbers them (in containers and on the wire). */
#define NET_AF_UNSPEC ((short)0)
#define NET_AF_INET ((short)2)
#define NET_AF_INET6 ((short)26)

#define NET_ADDRESS_SIZE 32

typedef struct NetAddressS {
    short sFamily;
    ByteT acAddress[NET_ADDRESS_SIZE - 2]; /* port at container byte 2, address from byte 4 */
} NetAddressT;
static_assert(sizeof(NetAddressT) == NET_ADDRESS_SIZE, "an address container is 32 bytes");

/* NET_ADDRESS: one address container as an object (for lists of addresses). */
#define NET_ADDRESS_MAGIC 0xCAF097A5L
#define NET_ADDRESS_DESCRIPTOR "n32;"
typedef struct NetAddressS *NetAddressO;

/* A new NET_ADDRESS from the default pool holding a copy of the container (zeroed for NULL). */
NetAddressO NetAddressNew(const NetAddressT *ptAddress);

typedef enum NetOpenTypeE { NET_TYPE_UDP = 1, NET_TYPE_TCP = 2 } NetOpenTypeE;

typedef enum NetAddressCompareTypeE {
    NetAddressCompareTypeAll = 0,   /* address and port */
    NetAddressCompareTypeNoPort = 1 /* address only */
} NetAddressCompareTypeE;

typedef enum NetErrorE {
    NET_ERROR_FATAL = -1,
    NET_ERROR_NONE = 0,
    NET_ERROR_WOULD_BLOCK = 1,
    NET_ERROR_INTERRUPTED = 2,
    NET_ERROR_TIMEOUT = 3,
    NET_ERROR_CLOSED = 4,
    NET_ERROR_CONNECT_REFUSED = 5,
    NET_ERROR_NET_UNREACHABLE = 6,
    NET_ERROR_INVALID_LENGTH = 7,
    NET_ERROR_NOT_CONNECTED = 8,
    NET_ERROR_INVALID_SOCKET = 9,
    NET_ERROR_PROTOCOL = 10,
    NET_ERROR_DID_BLOCK = 11,
    NET_ERROR_CONNECTION_DOWN = 12,
    NET_ERROR_ACCEPT = 13
} NetErrorE;

/* ---- Select masks ------------------------------------------------------ */

#define NET_SELECT_MASK_CAPACITY 1024

/* 1024 bits: descriptor d is bit (d % 32) of word d / 32. */
typedef struct NetFdSetS {
    uint32_t alBits[NET_SELECT_MASK_CAPACITY / 32];
} NetFdSetT;

struct NetSelectMaskS {
    NetFdSetT tRecvFds;
    NetFdSetT tSendFds;
    NetFdSetT tExcpFds;
    int32_t tSelectBits; /* highest descriptor added plus 1 */
};
static_assert(sizeof(struct NetSelectMaskS) == 388, "a select mask is 388 bytes");

/* ---- Sockets and options ------------------------------------------------
 * FALSE for socket -1 or a NULL output; failures are traced with the
 * system's error text. */

/* A new close-on-exec socket; family NET_AF_INET or NET_AF_INET6. */
BooleanT NetOpen(NetSocketT *ptSocket, NetOpenTypeE tType, short sFamily);
/* Half-closes (sending side), closes, and sets the descriptor to -1. */
BooleanT NetClose(NetSocketT *ptSocket);
BooleanT NetBind(NetSocketT tSocket, NetAddressT *ptAddress);
BooleanT NetListen(NetSocketT tSocket, long lQueueLength);
BooleanT NetSetNonBlocking(NetSocketT tSocket);
BooleanT NetSetBlocking(NetSocketT tSocket);
BooleanT NetSetReuseAddress(NetSocketT tSocket);
BooleanT NetGetReuseAddress(BooleanT *pbOn, NetSocketT tSocket);
BooleanT NetSetKeepAlive(NetSocketT tSocket);
/* SO_LINGER on with 0 seconds: a later close discards unsent data and resets the connection. */
BooleanT NetSetNoLinger(NetSocketT tSocket);
BooleanT NetSetSendBufferSize(NetSocketT tSocket, long lSize);
BooleanT NetGetSendBufferSize(long *plSize, NetSocketT tSocket);
BooleanT NetSetReceiveBufferSize(NetSocketT tSocket, long lSize);
BooleanT NetGetReceiveBufferSize(long *plSize, NetSocketT tSocket);
BooleanT NetGetLocalAddress(NetAddressT *ptAddress, NetSocketT tSocket);
BooleanT NetGetRemoteAddress(NetAddressT *ptAddress, NetSocketT tSocket);
/* TRUE when the socket has a pending error (which this reads and so clears). */
BooleanT NetSocketError(NetSocketT tSocket);
/* TRUE when no error is pending and a send of zero bytes succeeds (a connect has finished). */
BooleanT NetIsConnected(NetSocketT tSocket);
/* Do nothing; FALSE. */
BooleanT NetGetMaximumMessageSize(long *plSize, NetSocketT tSocket);
/* Sends small writes at once (TCP_NODELAY); FALSE on a socket other than TCP or when refused. */
BooleanT NetTcpSetNoDelay(NetSocketT tSocket);

/* ---- Data transfer ----------------------------------------------------- */

/* One send or receive without waiting; the count goes to the first argument. */
NetErrorE NetTcpSend(long *plSent, NetSocketT tSocket, void *pBuffer, long lBufferLength);
/* One send of several parts in order (the gathered form of NetTcpSend, the same results). */
struct iovec;
NetErrorE NetTcpSendVector(long *plSent, NetSocketT tSocket, const struct iovec *atParts, int iParts);
NetErrorE NetTcpReceive(long *plReceived, NetSocketT tSocket, void *pBuffer, long lBufferLength);
/* One receive into several parts in order (the scattered form of NetTcpReceive, the same results). */
NetErrorE NetTcpReceiveVector(long *plReceived, NetSocketT tSocket, const struct iovec *atParts, int iParts);
/*
 * Move the whole buffer, waiting while the socket is not ready.  Each wait
 * is bounded by the time left of oTimeout (NULL or never: no bound), also
 * on a socket in blocking mode.  A wait sets *pbBlocked TRUE and adds its
 * milliseconds to *plElapse (both optional).
 */
NetErrorE NetTcpSendBlocking(long *plBytesSent, NetSocketT tSocket, void *pBuffer, long lBufferLength,
                             TimeTimeoutO oTimeout, long *plElapse, BooleanT *pbBlocked);
NetErrorE NetTcpReceiveBlocking(long *plBytesReceived, NetSocketT tSocket, void *pBuffer, long lBufferLength,
                                TimeTimeoutO oTimeout, long *plElapse, BooleanT *pbBlocked);
NetErrorE NetUdpSend(NetSocketT tSocket, void *pBuffer, long lPacketLength, NetAddressT *ptDestination);
NetErrorE NetUdpReceive(long *plPacketLength, NetSocketT tSocket, void *pBuffer, long lBufferLength,
                        NetAddressT *ptSource);
/* The new socket is close-on-exec; the peer's address goes to ptAddress when given. */
NetErrorE NetAccept(NetSocketT *ptAcceptSocket, NetSocketT tSocket, NetAddressT *ptAddress);
NetErrorE NetConnect(NetSocketT tSocket, NetAddressT *ptAddress);

/* ---- Select masks ------------------------------------------------------ */

BooleanT NetInitializeSelectMask(NetSelectMaskT *ptMask);
BooleanT NetDuplicateSelectMask(NetSelectMaskT *ptNewMask, NetSelectMaskT tMask);
BooleanT NetCopySelectMask(NetSelectMaskT tNewMask, NetSelectMaskT tMask);
BooleanT NetReleaseSelectMask(NetSelectMaskT *ptMask);
/* FALSE for a NULL mask, socket -1, or a descriptor outside 0 to 1023 (traced). */
BooleanT NetAddReadSelect(NetSelectMaskT tMask, NetSocketT tSocket);
BooleanT NetAddWriteSelect(NetSelectMaskT tMask, NetSocketT tSocket);
BooleanT NetAddExceptionSelect(NetSelectMaskT tMask, NetSocketT tSocket);
BooleanT NetRemoveReadSelect(NetSelectMaskT tMask, NetSocketT tSocket);
BooleanT NetRemoveWriteSelect(NetSelectMaskT tMask, NetSocketT tSocket);
BooleanT NetRemoveExceptionSelect(NetSelectMaskT tMask, NetSocketT tSocket);
BooleanT NetIsReadSelectSet(NetSelectMaskT tMask, NetSocketT tSocket);
BooleanT NetIsWriteSelectSet(NetSelectMaskT tMask, NetSocketT tSocket);
BooleanT NetIsExceptionSelectSet(NetSelectMaskT tMask, NetSocketT tSocket);
/*
 * Wait until a descriptor of the mask is ready; the sets are overwritten
 * with the ready descriptors and *plSelected gets their number (counted
 * once per set).  NetSelect: NULL or never waits without limit, otherwise
 * the time left, at most one day.  NetSelectRelative: milliseconds, below
 * 0 without limit, 0 a poll.
 */
NetErrorE NetSelect(long *plSelected, NetSelectMaskT tMask, TimeTimeoutO oTimeout);
NetErrorE NetSelectRelative(long *plSelected, NetSelectMaskT tMask, long lTimeout);
/* Traces, for every descriptor in the mask, whether it is ready in each of its sets. */
void NetCheckSelect(NetSelectMaskT tMask);

/*
 * The descriptor wait.  Waits until one of the nFds descriptors shows an
 * event asked for in its events, an error or a hang-up, for at most
 * lMilliseconds (below 0 without limit, 0 a look that does not wait);
 * revents tell what each one showed.  The count of descriptors with
 * events, 0 when the time ran out, -1 on an error (errno; EINTR when a
 * signal ended the wait).
 */
int NetWaitDescriptors(struct pollfd *atFds, unsigned long nFds, long lMilliseconds);
/* The same for one descriptor: its revents, 0 when the time ran out, -1 on an error (errno). */
int NetWaitDescriptor(int iFd, short sEvents, long lMilliseconds);

/* ---- Addresses and names ----------------------------------------------- */

BooleanT NetInitializeIpAddress(NetAddressT *ptAddress, const char *pstrIpAddress, long lPort, short sFamily);
BooleanT NetSetIpPort(NetAddressT *ptAddress, long lPort);
/* The port in host order; -1 for NULL. */
long NetGetIpPort(NetAddressT *ptAddress);
/* The framework's family number; 0 for NULL. */
short NetGetFamily(NetAddressT *ptAddress);
/* The numeric text ("[...]" for IPv6) in the caller's buffer, which is returned; NULL on failure. */
char *NetGetIpAddress(NetAddressT *ptAddress, char *pstrIpAddress, long lLength);
BooleanT NetAddressEqual(NetAddressT *ptAddress1, NetAddressT *ptAddress2, NetAddressCompareTypeE eCompareType);
BooleanT NetAddressIsInet6(const char *pstrAddress);
BooleanT NetAddressIsInet(const char *pstrAddress);
/* Appends a NET_ADDRESS (port 0) for every address of the name; TRUE when any was appended. */
BooleanT NetGetHostAddress(ListO oAddressList, const char *pstrHostName, short sFamily);
/*
 * Two new lists: the host's names (OBJ_STRING: the official name, then the
 * aliases) and its addresses (NET_ADDRESS, no repeats).  Whenever both out
 * pointers are given the lists are handed out, also with the result FALSE
 * (no address found); the caller releases them.
 */
BooleanT NetGetHostDetails(const char *pstrHostname, ListO *poAliases, ListO *poIpAddress);
/* FALSE for a buffer shorter than 257 bytes. */
BooleanT NetGetLocalHostName(char *acBuffer, long lBufSize);
BooleanT NetGetLocalHostAddress(ListO oAddressList, short sFamily);
BooleanT NetGetServicePort(long *plPort, char *pstrServiceName, char *pstrServiceType);
/*
 * Binds to pstrIpAddress with a port from firewall.cfg [pstrType] "Ports"
 * (bIn TRUE) or "Out Ports": single ports and ranges "low - high" in
 * order; port 0 when the setting names no port.
 */
BooleanT NetBindThroughFirewallTyped(NetSocketT tSocket, const char *pstrIpAddress, const char *pstrType, BooleanT bIn,
                                     short sFamily);
/* Empties the process-wide address cache. */
BooleanT NetClearCaches();

/* ---- Socket hand-over -------------------------------------------------
 *
 * A connected socket passes from a parent to a child it starts:
 *   1. parent: NetInheritPhase1 names the socket as the one descriptor the
 *      next start leaves open in the child (procstart.h); the parent's own
 *      copy stays close-on-exec;
 *   2. parent: starts the child with its own id negated, then
 *      NetInheritPhase2 records the child's OS process id and closes the
 *      parent's copy (a plain close: a shutdown would end the child's
 *      connection too);
 *   3. parent, once the child announced itself (MSG_CHILD_INITIALIZED_MSG):
 *      NetInheritPhase3 sends MSG_INHERIT_SOCKET_MSG with the context;
 *   4. child: NetInheritPhase4 takes the descriptor and answers with
 *      MSG_INHERITED_SOCKET_MSG.
 * Either side ends its copy of the context with NetInheritDone, which
 * closes the descriptor only while this process still holds it.
 */

/*
 * NET_INHERIT_CONTEXT.  tSocket travels as a plain 32-bit number (a
 * descriptor number is not a pointer, so it must survive the trip to the
 * child).
 */
#define NET_INHERIT_CONTEXT_MAGIC 0xCA0F3196L
#define NET_INHERIT_CONTEXT_DESCRIPTOR "i;b;i;i;i;d;"
typedef struct NetInheritContextS {
    int32_t lInstance;    /* per-process hand-over number, from 1 */
    BooleanT bSuccess;    /* TRUE once the child took the socket */
    int32_t tSocket;      /* the descriptor number; -1 once the child took it */
    int32_t lParentId;    /* the parent's framework id */
    int32_t lRealChildId; /* the child's OS process id, set by Phase 2 */
    ObjDataFieldT tData;  /* carried along empty */
} NetInheritContextS;
typedef struct NetInheritContextS *NetInheritContextO;

BooleanT NetInheritPhase1(NetInheritContextO *poContext, NetSocketT tSocket);
BooleanT NetInheritPhase2(NetInheritContextO oContext, long lRealId);
BooleanT NetInheritPhase3(NetInheritContextO oContext, long lChildProcessId);
BooleanT NetInheritPhase4(NetSocketT *ptSocket, NetInheritContextO oContext);
BooleanT NetInheritDone(NetInheritContextO *poContext);
BooleanT NetInheritMatch(NetInheritContextO oContext1, NetInheritContextO oContext2);

/* ---- Module hooks ------------------------------------------------------ */

struct QuillboxContextS;
BooleanT NetInitialize();
BooleanT NetInitializeThread(struct QuillboxContextS *ptQbContext);
void NetReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
