/*
 * cmgr.h - the communications manager ktcmgr (framework process 2).
 *
 * Every process of the machine keeps one TCP connection to ktcmgr on the
 * loopback address; ktcmgr routes each packet by its routing word to the
 * connection of the destination process (the network manager, process 3,
 * for another machine), tells the process manager when a connection drops,
 * answers undeliverable packets with CMGR_PROCESS_UNREACHABLE_MSG, registers
 * adopted processes on the process manager's order and fans out the network
 * manager's machine-down notice.
 *
 * Trust.  A connection is accepted only from a process running as root or
 * as ktcmgr's own user: before a byte of it is read, the peer's socket is
 * looked up in the kernel by both its addresses and ports, and it must be
 * established (a socket that is closing or gone has no owner to trust).
 * Every packet read from a connection gets the true source
 * of that connection written into its header before it is routed, so a
 * client cannot speak for another process; an id whose connection is alive
 * cannot be taken by a second connection (the process manager's register
 * order excepted).
 */
#ifndef KT_CMGR_CMGR_H
#define KT_CMGR_CMGR_H

#include "msgapi.h"
#include "msgbase.h"
#include "msgchannel.h"
#include "net.h"
#include "procapi.h"
#include <sys/types.h>

#include "qbtypes.h"

/* ---- Records ------------------------------------------------------------ */

/* One connection: what its MSG_IPC_CONNECT_MSG announced and its channel. */
#define CMGR_PROCESS_MAGIC 0xCA98A2DFL
#define CMGR_PROCESS_DESCRIPTOR "i;i;i;o;"
typedef struct CmgrProcessS {
    int32_t lType;          /* MsgProcTypeE */
    int32_t tProcessId;     /* framework id; 0 while waiting for adoption */
    int32_t tRealProcessId; /* OS process id */
    MsgChannelO oChannel;   /* the IPC channel of the connection */
} CmgrProcessS;
typedef CmgrProcessS *CmgrProcessO;

/* Status body of PMGR_PROCESS_STATUS_MSG (1004): procapi.h. */

/* Body of PMGR_REGISTER_PROCESS_MSG (1014): the process manager's adoption order. */
#define PMGR_REGISTER_PROCESS_MAGIC 0xCA86D354L
#define PMGR_REGISTER_PROCESS_DESCRIPTOR "b;i;i;i;"
typedef struct PmgrRegisterProcessS {
    BooleanT bReserved;
    int32_t tProcessId;
    int32_t tRealProcessId;
    int32_t eProcType;
} PmgrRegisterProcessS;
typedef PmgrRegisterProcessS *PmgrRegisterProcessO;

/* How long ktcmgr waits for the process manager's connection. */
#define CMGR_PMGR_WAIT_SECONDS 60L
/* Backlog of the listen socket. */
#define CMGR_LISTEN_BACKLOG 1024L
/* Connections accepted per pass of the loop: a flood of connections never stops the routing. */
#define CMGR_ACCEPTS_PER_PASS 16L
/* Seconds an accepted connection has to announce itself (MSG_IPC_CONNECT_MSG) before it is closed. */
#define CMGR_ANNOUNCE_SECONDS 5L

/* ---- The program ----------------------------------------------------------- */

/* Listen socket, start-up exchange with the process manager and the hold phase. */
BooleanT CmgrInitialize();
/* CmgrInitialize, then the routing loop until a stop; FALSE when the start-up failed. */
BooleanT CmgrMainLoop();
/* A packet addressed to ktcmgr itself; TRUE means stop. */
BooleanT CmgrProcessMessage(MsgPacketO oPacket);
/*
 * Files the connection that delivered a connect body: a record with the
 * body's kind, id and OS pid and the channel named by the address (a
 * channel address), in the map (non-zero id) or the adopt list (id 0).
 * FALSE when the id may not be taken (its connection is alive, or it is
 * ktcmgr's own or a negative id) or the channel is unknown.
 */
BooleanT CmgrAddConnection(CmgrProcessO *poRecord, MsgAddressO oChannelAddress, MsgIpcConnectO oConnect);
/*
 * Whether Route only hands a packet with this routing word and type to the
 * connection of the destination (given that it has one): not one for
 * ktcmgr, no channel notice, not the process manager's status message.
 */
bool CmgrRoutesPlainly(long lRoute, MsgTypeT tType);
/*
 * From the routing loop on, such packets go from the bytes read straight to
 * the destination's output, with no packet made (cmgrconn.cpp).
 */
void CmgrSetRouteBytes(BooleanT bOn);
/* Accepts one pending connection; FALSE when none is pending or the accept fails. */
BooleanT CmgrAcceptConnection();
/* Sends CMGR_MACHINE_DOWN_MSG to one registered process. */
BooleanT CmgrNotifyMachineDown(CmgrProcessO oRecord, CmgrMachineDownO oBody);
/* Log delivery: the record goes into the own receive queue as a packet for the log address. */
BooleanT CmgrLogSendCallback(MsgAddressO oAddress, long lMsgType, void *oObject);

/* ---- Inside the program (shared by its source files) ------------------------ */

/* The listen socket, -1 when there is none. */
extern NetSocketT gtCmgrListenSocket;

/* Opens, binds and listens on the loopback address and sets up the connection reader. */
BooleanT CmgrOpenListenSocket();
/* Closes the listen socket and gives every connection back to the ordinary channel handling. */
void CmgrCloseListenSocket();
/* Closes the connections past their time to announce themselves, then accepts a few pending ones. */
void CmgrAcceptAll();
/* Closes the connections that have not announced themselves in time. */
void CmgrCloseUnannounced();
/* Seconds until the next connection's time to announce itself runs out; -1 when none waits. */
long CmgrSecondsToNextDeadline();

/* The map and the adopt list. */
BooleanT CmgrCreateTables();
void CmgrReleaseTables();
long CmgrConnectionCount();
/* The registered record of an id (no new reference); NULL when none. */
CmgrProcessO CmgrFindById(ProcIdT tProcessId);
/* The record (map or adopt list) of a channel id (no new reference); NULL when none. */
CmgrProcessO CmgrFindByChannel(long lChannelId);
/* Takes a record out of the map (the channel is left as it is). */
void CmgrRemoveRecord(CmgrProcessO oRecord);
/* Closes a connection by channel id: the record (if any) leaves the tables and the channel is closed. */
void CmgrCloseChannel(long lChannelId);
/* The channel id that delivered a packet read from a connection; 0 for a packet made inside ktcmgr. */
long CmgrArrivalChannel(MsgPacketO oPacket);
/* Writes the true source into a packet read from a connection as it leaves the queue (once). */
void CmgrTakeArrival(MsgPacketO oPacket);
/* Clears the arrival mark before the packet leaves ktcmgr. */
void CmgrClearArrival(MsgPacketO oPacket);
/* Walks the registered records in id order. */
typedef BooleanT (*CmgrRecordFnT)(CmgrProcessO oRecord, void *pArgument);
void CmgrWalkRecords(CmgrRecordFnT fnCallback, void *pArgument);
/* The 1014 order: the first adopt-list entry with the OS pid and kind gets the id. */
BooleanT CmgrRegisterAdopted(ProcIdT tProcessId, int32_t tRealProcessId, int32_t lType);

/* What the kernel tells of the peer's end of a connection. */
enum class CmgrPeerE {
    Established,    /* there, connected: its owner is known */
    NotEstablished, /* there but closing (or a time-wait remnant): no owner to trust */
    Gone,           /* no such socket */
    Error           /* the kernel could not be asked */
};
/*
 * Looks up exactly the socket whose local end is ptPeer and whose remote
 * end is ptLocal (the accepted connection's two ends as seen here): one
 * socket-diagnostics query, no table scan.  *ptUid gets its owner when it
 * is there.
 */
CmgrPeerE CmgrPeerLookup(const NetAddressT *ptPeer, const NetAddressT *ptLocal, uid_t *ptUid);
/*
 * One datagram of the kernel's answer: *pbOurs tells whether it held the
 * answer to query ulSequence; if so, what it says of the socket asked for.
 */
struct inet_diag_sockid;
CmgrPeerE CmgrPeerFromReply(const void *pReply, size_t nReply, uint32_t ulSequence, const inet_diag_sockid *ptAsked,
                            uid_t *ptUid, bool *pbOurs);
/* The peer check: the peer's socket is established and belongs to root or to the given user. */
BooleanT CmgrPeerIsTrusted(const NetAddressT *ptPeer, const NetAddressT *ptLocal, uid_t tOwnUid);
/* The peer check's decision over what the kernel told of the peer's socket (lPort only for the trace). */
BooleanT CmgrPeerDecide(CmgrPeerE ePeer, uid_t tUid, uid_t tOwnUid, long lPort);

/* The end of the process with a status (context released). */

#endif
