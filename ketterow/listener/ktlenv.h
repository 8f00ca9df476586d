/*
 * ktlenv.h - what the listener's handlers take from outside: the way a
 * reply goes back, the clock, the configuration directory and the writer of
 * the product log.  The daemon installs the real ones at start-up; a test
 * installs its own, so the handlers and the database maintenance run in
 * the test's own process without daemons.
 *
 * The environment is process-wide, as the handlers are: set it before the
 * database is opened, and not while a handler runs.
 */
#ifndef KT_LISTENER_KTLENV_H
#define KT_LISTENER_KTLENV_H

#include "msgbase.h"
#include "msgnames.h"
#include "qbtypes.h"

/* Sends the reply of a request (the daemon: MsgSendReply). */
typedef BooleanT (*KtListenerReplyFnT)(void *pCookie, MsgMessageO oRequest, MsgTypeT tReplyType, void *oReply);
/* The current time in seconds since 1970 (the daemon: the system clock). */
typedef TimeT (*KtListenerClockFnT)(void *pCookie);
/* Writes one product-log line; the text is never a format. */
typedef void (*KtListenerLogFnT)(void *pCookie, TimeT tTime, long lLevel, const char *pstrMessage);
/* Sends a message with its object to a process (the daemon: MsgSendObject); the caller keeps its reference. */
typedef BooleanT (*KtListenerSendFnT)(void *pCookie, MsgAddressO oTo, MsgTypeT tType, void *oObject);

typedef struct KtListenerEnvS {
    KtListenerReplyFnT pfnReply; /* NULL: MsgSendReply */
    KtListenerClockFnT pfnClock; /* NULL: the system clock */
    KtListenerLogFnT pfnLog;     /* NULL: the line is only traced */
    /* Directory of the configuration files under the home; NULL: "config". */
    const char *pstrConfigPath;
    void *pCookie; /* given to each function */
    KtListenerSendFnT pfnSend; /* NULL: MsgSendObject */
} KtListenerEnvS;

/* Installs a copy of the environment (the configuration path is copied too); NULL restores the defaults. */
void KtListenerSetEnv(const KtListenerEnvS *ptEnv);
/* The configuration path in force, NULL for the default. */
const char *KtListenerConfigPath();

TimeT KtListenerNow();
BooleanT KtListenerReply(MsgMessageO oRequest, MsgTypeT tReplyType, void *oReply);
/* Sends a message that is no reply (an order to a transfer server). */
BooleanT KtListenerSend(MsgAddressO oTo, MsgTypeT tType, void *oObject);
/* A product-log line with the current time (also traced). */
void KtListenerProductLog(long lLevel, const char *pstrMessage);

/* ketterow.cfg [Database] "Delete Offset" in seconds: days x 86400, 0 when unset or not positive. */
long KtListenerDeleteOffset();

#endif
