/*
 * ndmplogpost.h - the log line a restore transfer server posts to the
 * process that gave it its task (KT_NDMP_LOG_POST_MSG, 1035041): the
 * NDMP_LOG_MESSAGE_POST body, so that the NDMP agent can pass it on to its
 * management station unchanged and the command-line tool can show it.
 *
 * The class magic and descriptor fix the serialized form on the local
 * connection and must never change.  The sender is the transfer server;
 * the readers are the command-line tool and the NDMP agent.
 */
#ifndef KT_KETTEROW_NDMPLOGPOST_H
#define KT_KETTEROW_NDMPLOGPOST_H

#include "ndmpcatalogue.h"
#include "qbtypes.h"

/*
 * The record NdmpLogMessagePostS, its magic NDMP_LOG_MESSAGE_POST_MAGIC,
 * its descriptor and the log types NDMP_LOG_TYPE_... come from the NDMP
 * catalogue (ndmpcatalogue.h), where its wire form is defined too.
 */

/* A new log line with a copy of the text (NULL stays NULL); NULL when no object can be made. */
NdmpLogMessagePostO NdmpLogMessagePostNew(long lLogType, long lMessageId, const char *pstrEntry);

/* TRUE when the object is alive and has exactly this class magic and descriptor. */
BooleanT NdmpLogMessagePostCheck(void *oObject);

#endif
