/*
 * service.h - control of the framework service of this installation:
 * whether its process manager runs, and its start and stop through the
 * process manager's own commands.
 *
 * The state is read from the process manager's single-instance lock, as
 * "ktpmgr status" reads it: Running while a process holds the lock,
 * Stopped otherwise, Unknown when the installation home cannot be found;
 * Starting while a "startup" started here has not returned (the manager
 * takes its lock before it is ready), Stopping while a "shutdown" started
 * here runs and the lock is still held.
 * Start and stop run "<home>/bin/ktpmgr startup" and "... shutdown" with
 * execv (no shell, no PATH search) and return once the program is started;
 * its end is collected by ServiceReapPrograms.
 */
#ifndef KT_CORE_SERVICE_H
#define KT_CORE_SERVICE_H

#include "qbtypes.h"

typedef enum ServiceStateE {
    eServiceStateUnknown = 0,
    eServiceStateRunning = 1,
    eServiceStateStopped = 2,
    eServiceStateStarting = 3,
    eServiceStateStopping = 4,
    eServiceStatePaused = 5
} ServiceStateE;

ServiceStateE ServiceQueryQuillbox();
/* TRUE when "ktpmgr startup" was started. */
BooleanT ServiceStartQuillbox();
/* TRUE when "ktpmgr shutdown" was started. */
BooleanT ServiceStopQuillbox();
/* Runs "<home>/bin/ktpmgr <pstrCommand>" and waits for its end; TRUE when it ended with status 0. */
BooleanT ServiceRunManagerCommand(const char *pstrCommand);
/* Collects the programs started by ServiceStartQuillbox and ServiceStopQuillbox that have ended. */
void ServiceReapPrograms();

#endif
