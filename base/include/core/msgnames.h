/*
 * msgnames.h - names of the message types for traces and look-ups.
 *
 * The process's type map (in the message section of the process context)
 * holds every built-in name and the names added with MsgSetMsgName.  A type
 * without a name reads "Unknown message type <number>".
 */
#ifndef KT_CORE_MSGNAMES_H
#define KT_CORE_MSGNAMES_H

#include "qbtypes.h"

typedef long MsgTypeT;

typedef struct MsgNameS {
    const char *pstrMsgName;
    MsgTypeT tMsgType;
} MsgNameT;

/* The built-in table, ascending by type, ended by {NULL, 0}. */
extern const MsgNameT gtNames[];

/*
 * With a buffer: the buffer is zeroed over its whole length and the name
 * (or the unknown-type text) copied into it, at most lBufferLength - 1
 * characters; the buffer is returned.  Without a buffer: the map's own
 * string, or the unknown-type text in the process's one buffer for it,
 * valid until the next such call.
 */
char *MsgNameWithBuffer(MsgTypeT tMsgType, char *pstrBuffer, long lBufferLength);
/* The type whose name equals pstrName ignoring case; FALSE for NULL arguments or no match. */
BooleanT MsgTypeFromName(MsgTypeT *ptMsgType, const char *pstrName);
/* Adds a copy of the name for a type that has none; FALSE for a NULL or empty name or a named type. */
BooleanT MsgSetMsgName(MsgTypeT tMsgType, const char *pstrName);

#endif
