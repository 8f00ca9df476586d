/*
 * msgrtinternal.h - what the sending, receiving, waiting and timer sources
 * share among themselves (and with the library's tests): the unit's
 * start-up pieces, the decoding of a received packet, the trusted-sender
 * rule, and the data-channel and process hooks.
 */
#ifndef KT_CORE_MSGRTINTERNAL_H
#define KT_CORE_MSGRTINTERNAL_H

#include "context.h"
#include "msgapi.h"

/* Templates and the inbound check (called by MsgInitialize). */
BooleanT MsgReceiveInitialize();

/* A received packet as a message; a timer alarm gets the number its packet carries. */
BooleanT MsgDecodeReceived(MsgMessageO *poMessage, MsgPacketO oPacket);
/* Puts the fired alarm's number, as the packet carries it, into a decoded TIMER_CALLBACK. */
void TimerRestoreNumber(MsgPacketO oPacket, void *oPayload);

/*
 * TRUE when a packet that arrived on the channel comes from process 1 of
 * this machine or from the process itself (the orders of the process
 * manager); the sender is the true source the communications manager
 * writes on the own IPC connection, and the channel's remote process on any
 * other channel.
 */
BooleanT MsgOrderFromTrustedSender(MsgChannelO oChannel, MsgPacketO oPacket);
/* The sender of a packet that arrived on the channel when it is a process of this machine. */
BooleanT MsgLocalSender(MsgChannelO oChannel, MsgPacketO oPacket, long *plSender);

/* The hooks set with MsgSetDataChannelHooks / MsgSetProcessHooks (NULL when not set). */
MsgChannelCompleteFnT MsgHookChannelComplete();
MsgGuiConnectFnT MsgHookGuiConnect();
MsgTraceFileFnT MsgHookTraceFile();
MsgMemoryUsageFnT MsgHookMemoryUsage();

#endif
