/*
 * datachannel.h - data channels: direct TCP connections between two
 * processes, also between machines, over which packets travel without the
 * 192-byte prefix (msgchannel.h frames them).
 *
 * The opener listens on a fresh port and sends MSG_CONNECT_MSG with the
 * port to the target through the routed path; the target connects back.
 * Results that are not waited for arrive as MSG_CONNECTED_MSG, queued to
 * the own process with the peer as source.
 *
 * Who may connect back.  The MSG_CONNECT carries a one-time token made
 * for this open.  The listening side takes a connection as the channel
 * only when it comes from an address of the target machine (the loopback
 * addresses for this machine or a tunnelled target) and its first record
 * is MSG_CHANNEL_TOKEN_MSG with that token; any other connection is
 * closed and the listening goes on until the time limit.  The connecting
 * side sends the token record before anything else.
 *
 * Settings: configure.cfg [Network] "Prefer IPV6 for Messaging";
 * firewall.cfg [MsgChannel] "Ports" / "Out Ports"; per machine in
 * <home>/etc/machines.dat "Contact Address", "Preferred Address",
 * "Networks", "Can Tunnel", "Tunnel Port"; qbnmgr.cfg [Network]
 * "Tunnel Port" (msgbase.h MsgTunnelPort).
 */
#ifndef KT_CORE_DATACHANNEL_H
#define KT_CORE_DATACHANNEL_H

#include "msgapi.h"
#include "stnz.h"

typedef enum MsgChannelBlockingE { eMsgChannelNonBlocking = 0, eMsgChannelBlocking = 1 } MsgChannelBlockingE;
typedef enum MsgChannelAcceptE {
    eMsgChannelDoNotWaitForAccept = 0,
    eMsgChannelWaitForAccept = 1
} MsgChannelAcceptE;
typedef enum MsgChannelOkE { eMsgChannelDoNotWaitForOk = 0, eMsgChannelWaitForOk = 1 } MsgChannelOkE;
typedef enum MsgChannelSendOkE { eMsgChannelDoNotSendOk = 0, eMsgChannelSendOk = 1 } MsgChannelSendOkE;
typedef enum MsgChannelConnectE {
    eMsgChannelDoNotWaitForConnect = 0,
    eMsgChannelWaitForConnect = 1
} MsgChannelConnectE;
typedef enum MsgChannelNotifyDownE {
    eMsgChannelDoNotNotifyDown = 0,
    eMsgChannelNotifyDown = 1
} MsgChannelNotifyDownE;

/* The time limit of the accept wait and of pending connections, in seconds. */
#define MSG_CHANNEL_CONNECT_SECONDS 300L

/*
 * The first record on a new data channel, from the connecting side: an
 * OBJ_STRING holding the token of the MSG_CONNECT it answers
 * (MSG_CHANNEL_TOKEN_LENGTH hexadecimal digits).
 */
#define MSG_CHANNEL_TOKEN_MSG 2728L
#define MSG_CHANNEL_TOKEN_LENGTH 32L
/* Connections that may wait at once on one listening socket to show their token. */
#define MSG_CHANNEL_MAX_CANDIDATES 8L

/* firewall.cfg category of the data channels' ports. */
#define MSG_CHANNEL_FIREWALL_TYPE "MsgChannel"

/*
 * Opener.  With eMsgChannelWaitForAccept the call waits for the connect
 * back and hands out the channel address (with eMsgChannelWaitForOk only
 * once MSG_CONNECTED_OK_MSG arrived); otherwise it leaves a pending
 * connection whose result comes as MSG_CONNECTED_MSG carrying oLocalCookie.
 * Both cookies are referenced.
 */
BooleanT MsgChannelOpenInternal(MsgAddressO *poChannelAddress, MsgAddressO oTarget, void *oTargetCookie,
                                void *oLocalCookie, MsgChannelBlockingE eBlocking, MsgChannelAcceptE eAccept,
                                MsgChannelOkE eWaitForOk);
/*
 * Target: connects back to the opener of a received MSG_CONNECT_MSG.  With
 * eMsgChannelWaitForConnect the new channel's address goes to *poAddress;
 * otherwise the result comes as MSG_CONNECTED_MSG with the opener's cookie.
 */
BooleanT MsgChannelCompleteInternal(MsgAddressO *poAddress, MsgMessageO oConnectMessage,
                                    MsgChannelBlockingE eBlocking, MsgChannelConnectE eConnect,
                                    MsgChannelSendOkE eSendOk);
/*
 * Connects to the first address of the list (NET_ADDRESS items, taken
 * from the front) that works, on lPort.  This form carries no token, so
 * only a listener that asks for none takes its connection.
 */
BooleanT MsgCompleteTcpConnectionTyped(MsgChannelO *poChannel, MsgAddressO oSource, void *oCookie,
                                       ListO oAddressList, long lPort, MsgChannelBlockingE eBlocking,
                                       MsgChannelConnectE eConnect, MsgChannelNotifyDownE eNotifyDown,
                                       MsgChannelSendOkE eSendOk, MsgChannelConnectTypeE eType);

/* NET_ADDRESS objects of the first usable address of a machine; TRUE when any resolved. */
BooleanT MsgPreferredNet(MsgAddressO oAddress, ListO oNetList);
BooleanT MsgPreferredNetFromStanza(StnzT *ptStanza, ListO oNetList);
/* A new list of every address under which a machine is known; FALSE when it stays empty. */
BooleanT MsgNets(ListO *poList, MsgAddressO oAddress);

/* The pass over the pending connections, run after every select pass (installed as a messaging hook). */
void MsgCheckConnecting();
/* Installs the data-channel hooks of the messaging unit (its start-up calls this). */
void MsgDataChannelInstall();
/* Forgets the module's state of pending connections (the message section's release calls this). */
void MsgDataChannelRelease();

#endif
