/*
 * wexresync.h - the resync exchange of command 23 (session states 29 to
 * 33): the filer's restart candidates, the listener's choice among them,
 * the restart inode map of the chosen one on the wire and the final
 * resync of the relationship.
 *
 *   29  the confirmation word went out; read the candidate count
 *   30  N candidates follow (wexstate.cpp)
 *   31  N x 36 bytes: decoded, matched by the listener, answered with 0
 *       (none), 1 and the chosen candidate's nine words, 1 + nine words +
 *       0 for an allowed resync after a break, or an error block (first
 *       word 1 or 18, every other byte 0)
 *   32  the answer went out: another count (none chosen), or the map
 *   33  a map buffer went out; after the last one the final resync, then
 *       one word from the filer and its close
 *
 * Candidate on the wire: nine little-endian words: Hulm id, root inode,
 * root generation, snapshot id, copy count, seconds, microseconds,
 * inode-map treatment (2: resync after a break), index.
 *
 * A final resync the listener refuses (or never answers) is an error: the
 * line is logged at error level with code 3009 and the connection is
 * closed before the filer's last word, so the filer never counts it done.
 */
#ifndef KT_WEXSERVER_WEXRESYNC_H
#define KT_WEXSERVER_WEXRESYNC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ktrelrec.h"
#include "wexserver.h"

#define WEX_CANDIDATE_SIZE 36U
#define WEX_CANDIDATE_WORDS 9U
/* The error numbers of the candidate stage's error block. */
#define WEX_RESYNC_ERROR_GENERIC 1U
#define WEX_RESYNC_ERROR_BREAK_REFUSED 18U
/* The catalogue code of a failed final resync. */
#define WEX_RESYNC_ERROR_CODE 3009L

/* One candidate as the filer sends it, in wire order. */
typedef struct WexSnapCandidateS {
    int32_t alWord[WEX_CANDIDATE_WORDS];
} WexSnapCandidateT;

/* Exactly lCount records of 36 bytes in pb (nBytes); false otherwise (nothing appended). */
bool WexResyncDecodeCandidates(const void *pb, size_t nBytes, long lCount, std::vector<WexSnapCandidateT> *pv);

/* The hooks of states 31, 32 and 33. */
BooleanT WexServerCheckSnapCandidates(WexContextO oWexContext);
BooleanT WexServerSnapCandidatesSent(WexContextO oWexContext);
BooleanT WexServerInodeMapSent(WexContextO oWexContext);

/* Sends "<pstrRestartPath>-inodemap" as the wire map; FALSE after the word 1 was queued in state 9. */
BooleanT WexServerSendInodeMap(WexContextO oWexContext, const char *pstrRestartPath);
/* Sends the first *pulBufOffset bytes of the buffer in state 33, waits until they are out, sets the offset to 0. */
BooleanT WexServerSendInodeMapBuffer(WexContextO oWexContext, uint32_t *pulBufOffset);
/* Asks the listener to make the candidate's history current; TRUE when it did. */
BooleanT WexServerResyncRelationship(WexContextO oWexContext, KtHulmRestartCandidateO oCandidate);

/* Sends a request to the listener and waits for its reply object (a new reference); NULL on none. */
void *WexBackupListenerExchange(MsgTypeT tRequest, void *oRequest, MsgTypeT tReply, long lMagic);

#endif
