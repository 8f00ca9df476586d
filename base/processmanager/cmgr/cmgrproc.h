/*
 * cmgrproc.h - what the communications manager needs of its own process:
 * its start as framework process 2, attaching the process manager's shared
 * segment on the attach order, and its end.
 */
#ifndef KT_CMGR_CMGRPROC_H
#define KT_CMGR_CMGRPROC_H

#include "procshm.h"
#include "qbtypes.h"

/*
 * Starts the process context for the id text of the command line, which
 * must name process 2: own id and address, new-style tasks, messaging
 * initialized (ktcmgr has no connection of its own to make).
 */
BooleanT CmgrProcessStart(const char *pstrId);
/*
 * Attaches the details segment named by the order (never as a viewer):
 * the offsets are checked against the segment's size first; the process's
 * details block, trace ring and Tessary Time area then come from there.
 */
BooleanT CmgrAttachSharedMemory(PmgrAttachToUnixShmO oOrder);

#endif
