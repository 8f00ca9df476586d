/*
 * ktlistener.h - the listener daemon ktlistener (framework process 50): its
 * start-up, the message handlers it registers, the two connection listeners
 * (the Wex transfer port and the NDMP port) and the start of one child per
 * accepted connection, which takes the connection over with the socket
 * hand-over of net.h.
 *
 * The listener is single-threaded: everything below runs inside its one
 * message wait.  SIGCHLD only writes a byte to a pipe that the select pass
 * watches, so the children handler runs (and reaps) right after a child ends.
 */
#ifndef KT_LISTENER_KTLISTENER_H
#define KT_LISTENER_KTLISTENER_H

#include "list.h"
#include "msgapi.h"
#include "msgwait.h"
#include "net.h"
#include "qbtypes.h"

/* The listener's framework process id and title. */
#define KT_LISTENER_PROCESS_ID 50L
#define KT_LISTENER_TITLE "Ketterow Listener"

/* The Wex transfer port is fixed; the NDMP port is a setting. */
#define KT_WEX_PORT 10566L
#define KT_NDMP_DEFAULT_PORT 10000L
#define KT_DEFAULT_LISTEN_QUEUE 128L

/* programs.cfg stanzas of the children. */
#define KT_WEX_SERVER_PROGRAM "Wex Server"
#define KT_NDMP_SERVER_PROGRAM "NDMP Server"

/*
 * How long a started child may take to take its socket before it is killed
 * and its record dropped (seconds; KT_CHILD_SOCKET_SECONDS in the
 * environment names another positive number), and how many children may
 * wait for their socket at once (KT_LISTENER_MAX_WAITING likewise).  A
 * connection accepted while that many wait is closed at once.
 */
#define KT_CHILD_SOCKET_SECONDS 60L
#define KT_LISTENER_MAX_WAITING 64L

/*
 * Transfer servers started for Wex connections, from their start until they
 * end: ketterow.cfg [Wex] "Maximum Transfer Servers" caps them all, and
 * [Wex] "Maximum Transfer Servers Per Address" those of one peer address
 * that have not yet started a transfer (whose peer has not passed the
 * access check).  A connection over a cap is closed at once.  Both settings
 * are taken from 1 to KT_LISTENER_CHILDREN_CEILING; whatever they say, the
 * transfer servers leave KT_LISTENER_RESERVED_SLOTS slots of the process
 * table (procmgr.cfg [process table]) for the daemons, the command-line
 * tool and a restore.
 */
#define KT_LISTENER_MAX_SERVERS_KEY "Maximum Transfer Servers"
#define KT_LISTENER_MAX_SERVERS 24L
#define KT_LISTENER_MAX_PEER_SERVERS_KEY "Maximum Transfer Servers Per Address"
#define KT_LISTENER_MAX_PEER_SERVERS 4L
#define KT_LISTENER_CHILDREN_CEILING 512L
#define KT_LISTENER_RESERVED_SLOTS 16L

/*
 * NDMP agents started for NDMP connections, from their start until they
 * end: ketterow.cfg [NDMP] "Maximum NDMP Agents" caps them all and [NDMP]
 * "Maximum NDMP Agents Per Address" those of one peer address, logged in
 * or not.  A connection over a cap is closed at once.  Both settings are
 * taken from 1 to KT_LISTENER_CHILDREN_CEILING, and the agents too leave
 * KT_LISTENER_RESERVED_SLOTS slots of the process table.
 */
#define KT_LISTENER_MAX_AGENTS_KEY "Maximum NDMP Agents"
#define KT_LISTENER_MAX_AGENTS 8L
#define KT_LISTENER_MAX_PEER_AGENTS_KEY "Maximum NDMP Agents Per Address"
#define KT_LISTENER_MAX_PEER_AGENTS 3L

/* Listen socket holder: the descriptor, -1 once closed. */
#define KT_WEX_LISTEN_SOCKET_MAGIC 0xCA112358L
#define KT_NDMP_LISTEN_SOCKET_MAGIC 0xCA11230BL
#define KT_LISTEN_SOCKET_DESCRIPTOR "i;"
typedef struct KtListenSocketS {
    int32_t tSocket;
} KtListenSocketS;
typedef KtListenSocketS *KtListenSocketO;

/* A child started for a connection that has not yet taken its socket. */
#define KT_LISTENER_CHILD_INFO_MAGIC 0xCA112691L
#define KT_LISTENER_CHILD_INFO_DESCRIPTOR "i;p;o;o;"
typedef struct KtListenerChildInfoS {
    int32_t tRealId;                    /* OS pid of the child */
    void *tHandle;                      /* from the start; not used further */
    NetInheritContextO oInheritContext; /* the hand-over record */
    MsgAddressO oChild;                 /* the child's address once it announced itself */
} KtListenerChildInfoS;
typedef KtListenerChildInfoS *KtListenerChildInfoO;

/* ---- Process-wide state ------------------------------------------------------ */

extern ListO goChildren; /* KtListenerChildInfoS, in start order */
extern ListO goSessions; /* running transfers */
extern BooleanT gbShutdown;

/*
 * A received object of that class with exactly that descriptor, so its
 * structure may be read (another shape of the same magic is refused).
 */
BooleanT KtListenerHasShape(const void *oObject, long lMagic, const char *pstrDescriptor);

/* ---- Start-up (ktlmain.cpp) ------------------------------------------------------ */

void KtListenerLogInitialize();
BooleanT KtListenerInitTask();
MsgWaitResultE KtListenerTaskHandler(MsgMessageO oMessage, void *oCookie);
void KtListenerSigChildHandler(int iSignal);
/*
 * Gives the throttle the product log and loads and applies its schedule
 * (ktlthrottlehooks.cpp, apart because ktthrottle.h and ktrelrec.h both
 * declare the throttle record).
 */
void KtListenerStartThrottle();

/* ---- Handlers (ktlhandlers.cpp) ------------------------------------------------- */

MsgWaitResultE KtListenerKillYourself(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE KtListenerProcessDied(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE KtListenerLogMessage(MsgMessageO oMessage, void *oCookie);

/* ---- Connection listeners and children (ktlconn.cpp) ------------------------------ */

BooleanT WexInitialize();
BooleanT NdmpAgentInitialize();
void WexServerListener(NetSelectMaskT tMask, void *oHolder);
void NdmpAgentListener(NetSelectMaskT tMask, void *oHolder);
void WexServerListenerCleanup(void *oHolder, long lExitCode);
void NdmpAgentListenerCleanup(void *oHolder, long lExitCode);
/* Closes both listen sockets (the kill): no connection is accepted any more. */
void KtListenerCloseListeners();
BooleanT KtListenerSpawnChild(const char *pstrProgram, NetSocketT tSocket);
/*
 * The product-log line of an accepted connection; a peer address gets at
 * most KT_LISTENER_ACCEPT_LINES of them a second, the rest of each second
 * are written as one line that counts them ("<n> more Wex connections
 * accepted from <address> (<family>)").
 */
void KtListenerConnectionMessage(NetAddressT *ptAddress, const char *pstrServer);
#define KT_LISTENER_ACCEPT_LINES 3L
/*
 * A product-log line sent by a transfer server whose peer is not on the
 * access list (a refused filer, a peer that never negotiates): written
 * like the accepted-connection lines, at most KT_LISTENER_ACCEPT_LINES a
 * second per peer address and the rest counted, its text cut to
 * KT_LISTENER_PEER_TEXT_MAX bytes.  TRUE when the line was taken here
 * (written or counted); FALSE for every other sender.  Whether a peer is
 * on the list is looked up again after KT_LISTENER_ACCESS_SECONDS.
 */
#define KT_LISTENER_ACCESS_SECONDS 10L
BooleanT KtListenerPeerLogLine(MsgMessageO oMessage, TimeT tTime, long lLevel, const char *pstrMessage);
#define KT_LISTENER_PEER_TEXT_MAX 160UL
/* Peers whose counts are kept before the past seconds are written out early. */
#define KT_LISTENER_ACCEPT_PEERS 1024UL
MsgWaitResultE KtListenerChildInitialized(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE KtListenerSocketInherited(MsgMessageO oMessage, void *oCookie);
void KtListenerChildrenHandler(NetSelectMaskT tMask, void *oCookie);
/* The SIGCHLD pipe: made and watched by the select pass; TRUE when ready. */
BooleanT KtListenerWatchChildSignals();
/* Drops every child record whose address is the dead process's (a death notice). */
void KtListenerDropChildByAddress(MsgAddressO oAddress);

#endif
