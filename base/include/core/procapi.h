/*
 * procapi.h - process control seen from a managed process.  This header
 * grows with the start-up handshake and the process manager client; for now
 * it holds the crash hook.
 */
#ifndef KT_CORE_PROCAPI_H
#define KT_CORE_PROCAPI_H

#include "qbtypes.h"

/* Reads configure.cfg [Trace] "Do Crash" into the process's crash flag. */
void ProcSetCrash();
/* Ends the process with SIGSEGV when forced or when crashing is configured. */
void ProcCrash(BooleanT bForce);

/*
 * Until the configuration settings exist, the crash setting is read
 * through this reader; the settings module installs the real one.
 */
typedef BooleanT (*ProcCrashSettingReaderFnT)(BooleanT *pbDoCrash);
void ProcSetCrashSettingReader(ProcCrashSettingReaderFnT fnReader);

#endif
