/*
 * machinfo.h - facts about machines: whether a machine is known, whether it
 * is a framework server, its framework version, build and patch level, its
 * description, addresses and system type.
 *
 * The local machine (the one whose name equals the local machine name,
 * ignoring case) is described by configure.cfg and version.cfg; any other
 * machine by its stanza (titled with its name, no category) in
 * <home>/etc/machines.dat.  Nothing is cached: every call reads the files
 * again.  Whether another machine is known is asked of the network manager.
 *
 * Version numbers are major * 1000 + minor (6003 is shown as 6.03).
 */
#ifndef KT_CORE_MACHINFO_H
#define KT_CORE_MACHINFO_H

#include "qbtypes.h"

#define MACHINFO_DEFAULT_VERSION 6003L
#define MACHINFO_MACHINES_DIR "etc"
#define MACHINFO_MACHINES_FILE "machines.dat"

/* System types. */
#define MACHINFO_TYPE_UNIX 0L
#define MACHINFO_TYPE_WINNT 1L

/*
 * How long MachInfoFind waits for the network manager's answer, in seconds;
 * configure.cfg [Timeouts] "Machine Information" sets another positive limit.
 */
#define MACHINFO_FIND_TIMEOUT 60L
#define MACHINFO_FIND_TIMEOUT_KEY "Machine Information"

BooleanT MachInfoFind(const char *pstrMachine);
BooleanT MachInfoIsQBServer(BooleanT *pbResult, const char *pstrMachine);
BooleanT MachInfoGetQBVersion(long *plResult, const char *pstrMachine);
BooleanT MachInfoGetQBVersionAndBuild(long *plResult, const char *pstrMachine);
BooleanT MachInfoGetQBPatchLevel(long *plResult, const char *pstrMachine);

long MachInfoQBVersionMajor(const char *pstrMachine);
long MachInfoQBVersionMinor(const char *pstrMachine);
long MachInfoQBVersionMajorFromQBVersion(long lVersion);
long MachInfoQBVersionMinorFromQBVersion(long lVersion);
/* The version text, in one process-wide buffer that the next call overwrites. */
const char *MachInfoQBVersionString(const char *pstrMachine);
const char *MachInfoQBVersionStringFromQBVersion(long lVersion);

/* New strings (MemFree). */
BooleanT MachInfoGetDescription(char **ppstrResult, const char *pstrMachine);
BooleanT MachInfoGetPreferredAddr(char **ppstrResult, const char *pstrMachine);
BooleanT MachInfoGetContactAddr(char **ppstrResult, const char *pstrMachine);
BooleanT MachInfoGetSystemType(long *peResult, const char *pstrMachine);

#endif
