/*
 * installcheck.h - the installation check ktinstallcheck: one pass over an
 * installed agent from the inside, one line per finding on the standard
 * output, and a verdict.
 *
 * Exit status: 0 "Check Succeeded"; 2 "Check had Warnings" (only the NDMP
 * check failed); 1 "Check Failed".
 *
 * Every probe of another process (the listener's status reply, the NDMP
 * agent's exchanges, the transfer port's connect and answers) ends after
 * ketterow.cfg [Install Check] "Timeout" seconds (default 10) with its
 * failure line, so the run always reaches its verdict.  The NDMP login
 * uses the MD5 scheme with the challenge of the server-information query,
 * never the clear password on the wire.
 */
#ifndef KT_KETTEROW_INSTALLCHECK_INSTALLCHECK_H
#define KT_KETTEROW_INSTALLCHECK_INSTALLCHECK_H

#include <cstddef>

#include "ndmp.h"
#include "qbtypes.h"

#define INSTALLCHECK_EXIT_SUCCEEDED 0
#define INSTALLCHECK_EXIT_FAILED 1
#define INSTALLCHECK_EXIT_WARNINGS 2

/* The probes' time limit: ketterow.cfg [Install Check] "Timeout" seconds. */
#define INSTALLCHECK_TIMEOUT_FILE "ketterow.cfg"
#define INSTALLCHECK_TIMEOUT_STANZA "Install Check"
#define INSTALLCHECK_TIMEOUT_KEY "Timeout"
#define INSTALLCHECK_TIMEOUT_DEFAULT 10L

/* The libraries of <home>/lib are compared with the system's. */
#define INSTALLCHECK_SYSTEM_LIBRARY_DIRECTORY "/usr/lib"
/* The transfer port and the version word offered on it (lowest 4 high, highest 4 low). */
#define INSTALLCHECK_WEX_PORT 10566
#define INSTALLCHECK_WEX_VERSION_WORD 0x00040004UL
#define INSTALLCHECK_WEX_VERSION 4L
#define INSTALLCHECK_WEX_COMMAND 21L
/* The listener: framework process 50 of the local machine. */
#define INSTALLCHECK_LISTENER_PROCESS_ID 50L
/* The NDMP agent's port when ketterow.cfg [NDMP] "Listen Port" is not set. */
#define INSTALLCHECK_NDMP_DEFAULT_PORT 10000L

/* The cookie of the library scan. */
typedef struct ValidateLibS {
    const char *pstrSystemDirectory; /* INSTALLCHECK_SYSTEM_LIBRARY_DIRECTORY */
    BooleanT bFailed;                /* a library is missing there or differs in size */
} ValidateLibS;
typedef ValidateLibS ValidateLibT;

/* The NDMP extension classes the check selects, {class, version} pairs ended by {0, 0}. */
typedef struct InstallCheckClassS {
    unsigned long ulClass;
    unsigned long ulVersion;
} InstallCheckClassT;
extern const InstallCheckClassT gasRequiredClasses[];

/* Set by -f; nothing reads it. */
extern BooleanT gbFull;

/* The whole program: the exit status. */
int InstallCheckMain(int argc, char **argv);

/* The checks; TRUE when passed.  The home is the working directory. */
BooleanT ValidateLibraries(const char *pstrHome);
BooleanT ValidateDatabase();
BooleanT ValidateTmp();
BooleanT ValidateTrace();
BooleanT ValidateSpace();
BooleanT ValidateServices();
BooleanT ValidateNdmp();
BooleanT ValidateWex();
BooleanT ValidateVolumes(const char *pstrHome);

/* One family of the NDMP check: sFamily NET_AF_INET6 or NET_AF_INET; *ppstrText a static result text. */
BooleanT CheckNdmp(long lPort, const char *pstrAccount, const char *pstrStoredPassword, short sFamily,
                   const char **ppstrText, BooleanT bShowDetails);
/* CONFIG_GET_EXT_LIST, then CONFIG_SET_EXT_LIST with gasRequiredClasses and the tables added. */
BooleanT SetExtension(NdmpChannelO oChannel);

/* One family of the Wex check (AF_INET6 or AF_INET), its lines printed. */
BooleanT CheckWex(int iFamily);

/*
 * The little-endian 32-bit word of an answer on the transfer port: FALSE
 * unless exactly 4 bytes arrived.
 */
BooleanT InstallCheckDecodeWord(long *plValue, const unsigned char *pb, size_t n);

#endif
