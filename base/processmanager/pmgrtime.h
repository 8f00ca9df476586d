/*
 * pmgrtime.h - Tessary Time: the process manager keeps the offset of the
 * local clock to the installation's time server in the time area of its
 * segment.  A time server uses offset 0; any other manager measures the
 * offset against the server's process manager with a series of round
 * trips, averages them, stores the result in timeserver.cfg and the time
 * area, and repeats this every refresh interval.
 *
 * Trust.  A measurement's samples and request times are kept here, not in
 * the body that travels; every request carries a fresh number (the body's
 * reserved field) and a response is taken only when it carries the number
 * of a running measurement and comes from process 1 of the machine that
 * measurement asked.
 */
#ifndef KT_PMGR_PMGRTIME_H
#define KT_PMGR_PMGRTIME_H

#include "msgwait.h"
#include "procshm.h"
#include "qbtypes.h"

/* Body of PMGR_UTC_REQUEST_MSG (1038) and PMGR_UTC_RESPONSE_MSG (1039). */
#define PMGR_UTC_REQUEST_MAGIC 0xCA3AB094L
#define PMGR_UTC_REQUEST_DESCRIPTOR "I;I;o;b;s;b;i;o;"
typedef struct PmgrUtcRequestS {
    int64 llRequestTime; /* requester's local milliseconds when it sent this exchange */
    int64 llServerTime;  /* server's Tessary Time in milliseconds when it answered */
    ListO oDeltas;       /* OBJ_INT64 samples so far (informative only) */
    BooleanT bTimeUnknown;
    char *pstrSourceSystem;
    BooleanT bConsistencyCheck;
    int32_t lReserved; /* the measurement's number */
    void *oExtension;
} PmgrUtcRequestS;
typedef PmgrUtcRequestS *PmgrUtcRequestO;

#define PMGR_TIME_FILE "timeserver.cfg"
#define PMGR_TIME_RESPONSE_SECONDS 30L

/*
 * Starts keeping Tessary Time in the area: the first update and the refresh
 * alarm.  The request and response handlers below are in the manager's
 * handler table (pmgrhandlers.cpp); another program that keeps the time
 * adds them itself.
 */
BooleanT PmgrTimeStart(TessTimeOffsetT *ptArea);
/* Removes the alarms (the area is left as it is). */
void PmgrTimeStop();

BooleanT PmgrUpdateTessrTime();
void PmgrRefreshTessTime(void *pCookie);
MsgWaitResultE PmgrServiceTimeRequest(MsgMessageO oMessage, void *oCookie);
MsgWaitResultE PmgrGotUTCResponse(MsgMessageO oMessage, void *oCookie);
void PmgrTimeServerTimeout(void *pCookie);
void PmgrSecondServerTimeout(void *pCookie);
void PmgrUpdateTimeServer(const char *pstrServer, BooleanT bAdd);
void PmgrCheckSecondServer(const char *pstrSource, const char *pstrSecond);

#endif
