/*
 * ndmpdata.h - the client calls of an NDMP server's DATA service: state,
 * environment, connecting the data service to a mover and starting a
 * backup or a recovery, stop and abort.  Callers pass and receive the
 * version 4 forms of the bodies whatever version the channel speaks.
 */
#ifndef KT_NDMP_NDMPDATA_H
#define KT_NDMP_NDMPDATA_H

#include "ndmp.h"

#define NDMP_DATA_GET_STATE 0x400L
#define NDMP_DATA_START_BACKUP 0x401L
#define NDMP_DATA_START_RECOVER 0x402L
#define NDMP_DATA_ABORT 0x403L
#define NDMP_DATA_GET_ENV 0x404L
#define NDMP_DATA_STOP 0x407L
#define NDMP_DATA_CONNECT 0x40AL

/* Product log records of a started transfer. */
#define NDMP_DATA_BACKUP_V2_LOG 1018L
#define NDMP_DATA_BACKUP_LOG 1019L
#define NDMP_DATA_RECOVER_V2_LOG 1020L
#define NDMP_DATA_RECOVER_LOG 1021L

/* Bits of the unsupported mask of a data state. */
#define NDMP_DATA_STATE_EST_BYTES_REMAIN_INVALID 0x1UL
#define NDMP_DATA_STATE_EST_TIME_REMAIN_INVALID 0x2UL

BooleanT NdmpDataState(NdmpDataGetStateReplyO *poState, NdmpChannelO oChannel);
BooleanT NdmpDataStateRequest(NdmpChannelO oChannel);
BooleanT NdmpDataGetEnv(ListO *poEnv, NdmpChannelO oChannel);
BooleanT NdmpDataStartBackup(NdmpChannelO oChannel, NdmpAddressO oMoverAddress, const char *pstrButype, ListO oEnv);
BooleanT NdmpDataStartRecover(NdmpChannelO oChannel, NdmpAddressO oMoverAddress,
                              NdmpDataStartRecoverRequestO oRequest);
BooleanT NdmpDataStop(NdmpChannelO oChannel);
BooleanT NdmpDataAbort(NdmpChannelO oChannel);
BooleanT NdmpDataActive(NdmpChannelO oChannel);
long NdmpDataLastError(NdmpChannelO oChannel);
/* The version 4 form of a data state of any version (a new reference). */
BooleanT NdmpDataStateConvert(NdmpDataGetStateReplyO *poState, void *oState);

#endif
