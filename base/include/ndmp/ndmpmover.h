/*
 * ndmpmover.h - the client calls of an NDMP server's MOVER service: state,
 * listen, continue, abort, stop, window, read, close and record size.
 * Callers receive the version 4 forms whatever version the channel speaks.
 * The MOVER, TAPE and SCSI calls of a channel share one busy flag.
 */
#ifndef KT_NDMP_NDMPMOVER_H
#define KT_NDMP_NDMPMOVER_H

#include "ndmp.h"

#define NDMP_MOVER_GET_STATE 0xA00L
#define NDMP_MOVER_LISTEN 0xA01L
#define NDMP_MOVER_CONTINUE 0xA02L
#define NDMP_MOVER_ABORT 0xA03L
#define NDMP_MOVER_STOP 0xA04L
#define NDMP_MOVER_SET_WINDOW 0xA05L
#define NDMP_MOVER_READ 0xA06L
#define NDMP_MOVER_CLOSE 0xA07L
#define NDMP_MOVER_SET_RECORD_SIZE 0xA08L

/* Modes of MOVER_LISTEN. */
#define NDMP_MOVER_MODE_READ 0L
#define NDMP_MOVER_MODE_WRITE 1L

BooleanT NdmpMoverState(NdmpMoverGetStateReplyO *poState, NdmpChannelO oChannel);
BooleanT NdmpMoverListen(NdmpAddressO *poAddress, NdmpChannelO oChannel, long lAddrType, long lMode);
BooleanT NdmpMoverContinue(NdmpChannelO oChannel);
BooleanT NdmpMoverAbort(NdmpChannelO oChannel);
BooleanT NdmpMoverStop(NdmpChannelO oChannel);
BooleanT NdmpMoverSetWindow(NdmpChannelO oChannel, uint64_t ullOffset, uint64_t ullLength);
BooleanT NdmpMoverRead(NdmpChannelO oChannel, uint64_t ullOffset, uint64_t ullLength);
BooleanT NdmpMoverClose(NdmpChannelO oChannel);
BooleanT NdmpMoverSetRecordSize(NdmpChannelO oChannel, unsigned long ulLength);
BooleanT NdmpMoverActive(NdmpChannelO oChannel);

#endif
