/*
 * msgnames.h - names of the message types for traces and look-ups.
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

#endif
