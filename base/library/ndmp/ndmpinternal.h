/*
 * ndmpinternal.h - what the modules of the NDMP library share beyond
 * the public calls: the receiving of one record and the authentication
 * sequence of a login.
 */
#ifndef KT_NDMP_NDMPINTERNAL_H
#define KT_NDMP_NDMPINTERNAL_H

#include "ndmp.h"

#include <string>

/*
 * Decodes the whole record waiting in the channel's receive buffer:
 * header, reply matching, body, and the framework message it becomes.
 */
void NdmpChannelReceiveMessage(NdmpChannelO oChannel);

/*
 * A server stanza's permission to send the clear password to a server
 * that offers only TEXT; without it a login never uses TEXT.
 */
#define NDMP_ALLOW_TEXT_LOGIN_KEY "Allow Text Login"
#define NDMP_ALLOW_TEXT_LOGIN_DEFAULT FALSE

/*
 * Authenticates a negotiated channel with the strongest method the server
 * offers: NONE, then MD5 (never with an empty password), then the
 * framework's type 63, then TEXT only when bAllowText.  The first accepted
 * ends the sequence.  When none is accepted: the trace "Failed to get
 * authorized by server '%s'" and, with bLog, product log record 1016.
 */
BooleanT NdmpLoginAuthenticate(NdmpChannelO oChannel, const char *pstrServer, const char *pstrUser,
                               const char *pstrPassword, BooleanT bAllowText, BooleanT bLog);

/* The server-list key in use: the setting when it is 11 lower-case letters, else the built-in one. */
std::string NdmpServerListKey();

#endif
