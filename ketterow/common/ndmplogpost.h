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

#include "qbtypes.h"

/* lLogType: the NDMP log types. */
#define NDMP_LOG_TYPE_NORMAL 0L
#define NDMP_LOG_TYPE_DEBUG 1L
#define NDMP_LOG_TYPE_ERROR 2L
#define NDMP_LOG_TYPE_WARNING 3L

#define NDMP_LOG_MESSAGE_POST_MAGIC 0xC8B700C1L
#define NDMP_LOG_MESSAGE_POST_DESCRIPTOR "i;i;s;i;i;"
typedef struct NdmpLogMessagePostS {
    int32_t lLogType;
    int32_t ulMessageId;
    char *pstrEntry;
    int32_t lAssociatedMessageValid;
    int32_t ulAssociatedMessageSequence;
} NdmpLogMessagePostS;
typedef NdmpLogMessagePostS *NdmpLogMessagePostO;

/* A new log line with a copy of the text (NULL stays NULL); NULL when no object can be made. */
NdmpLogMessagePostO NdmpLogMessagePostNew(long lLogType, long lMessageId, const char *pstrEntry);

/* TRUE when the object is alive and has exactly this class magic and descriptor. */
BooleanT NdmpLogMessagePostCheck(void *oObject);

#endif
