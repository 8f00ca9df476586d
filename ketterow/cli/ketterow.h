/*
 * ketterow.h - the administrator's command-line tool: the process-wide
 * state that the argument parsers fill and the commands read, the command
 * table, the internal error codes behind the exit status, and the
 * commands themselves.
 *
 * One command per run.  help, service and diag answer by themselves; the
 * other commands register with the framework as a short-lived managed
 * process, ask the listener (framework process 50 of this machine) or the
 * process manager, print the outcome and end.  Errors, usage and help texts
 * go to the standard error; reports, service states, diag rows and relayed
 * restore log lines to the standard output.
 *
 * Exit status: 0 when the command did what was asked; 1 when arguments
 * were rejected, a listener exchange failed or was refused, a service
 * action missed its state, a restore failed or the listener or the
 * restore process died; 3 when registration failed; 4 for a missing or
 * unknown command.
 */
#ifndef KT_KETTEROW_CLI_KETTEROW_H
#define KT_KETTEROW_CLI_KETTEROW_H

#include "getoption.h"
#include "list.h"
#include "msgbase.h"
#include "msgwait.h"
#include "qbtypes.h"

/* ---- Internal error codes (glError) --------------------------------------------------- */

#define KETTEROW_ERROR_NONE 0L
#define KETTEROW_ERROR_TASK_REFUSED 2L       /* the process manager refused the restore task */
#define KETTEROW_ERROR_REGISTRATION 3L       /* registration with the framework failed */
#define KETTEROW_ERROR_NO_COMMAND 4L         /* no command, or the word matched none */
#define KETTEROW_ERROR_TASK_NOT_SENT 5L      /* the restore task could not be sent */
#define KETTEROW_ERROR_FILES_NOT_RESTORED 6L /* the restore ended with 0x20500014 */
#define KETTEROW_ERROR_RESTORE_FAILED 7L     /* the restore ended with another non-zero result */
#define KETTEROW_ERROR_NO_RESULT 8L          /* the wait for the restore result ended without one */
#define KETTEROW_ERROR_LISTENER 9L           /* a listener exchange failed or was answered with a failure */
#define KETTEROW_ERROR_ARGUMENTS 10L         /* arguments rejected, unknown help topic or diag number */
#define KETTEROW_ERROR_SERVICE 11L           /* a service action missed its state */

/* The restore results of KT_RESTORE_RESULT_MSG: restorerequester.h. */

/* restore -m */
#define KETTEROW_CONNECTION_ANY 0UL
#define KETTEROW_CONNECTION_INET 1UL
#define KETTEROW_CONNECTION_INET6 2UL

/* The listener: framework process 50 of the local machine. */
#define KETTEROW_LISTENER_PROCESS_ID 50L
/* The restore service and its interface type. */
#define KETTEROW_RESTORE_SERVICE "Wex Server"
#define KETTEROW_RESTORE_INTERFACE_TYPE 3L
/* The transfer port every address of the restore's connect list gets. */
#define KETTEROW_WEX_PORT 10566L
/* Longest paths and names that fit the restore's request block. */
#define KETTEROW_MAX_PATH_BYTES 1023L
#define KETTEROW_MAX_SNAPSHOT_BYTES 255L

/*
 * How long a listener exchange waits for its reply: ketterow.cfg [CLI]
 * "Listener Timeout" in seconds; a missing, zero or negative setting gives
 * the default.
 */
#define KETTEROW_LISTENER_TIMEOUT_DEFAULT 60L

/* The usage of the service command (also its help text). */
#define KETTEROW_SERVICE_USAGE "usage:\nketterow service <start|stop|restart|kill|status>\n"

/* ---- Process-wide state (new pool strings) ------------------------------------------ */

extern MsgAddressO goListenerAddress;
extern MsgAddressO goRestoreAddress;
extern long glError;
extern char *gpstrFiler;
extern char *gpstrHulm;
extern char *gpstrDestinationFiler;
extern char *gpstrDestinationHulm;
extern BooleanT gbHard;
extern BooleanT gbLong;
extern BooleanT gbSnapshots;
extern char *gpstrSnapshot;
extern unsigned long gulConnectionMode;
extern unsigned long gulThrottle;
extern BooleanT gbUseRestoreCompression;
extern ListO goAddressList;

/* ---- Start-up and matching ------------------------------------------------------------ */

/* The whole program: the exit status. */
int KetterowMain(int argc, char **argv);

/*
 * TRUE when pstrWord selects pstrName: the first max(length of the word,
 * lMinimum) characters of both are equal with a-z folded to upper case,
 * the terminators taking part (so a word longer than the name never
 * matches).
 */
BooleanT KetterowWordMatches(const char *pstrWord, const char *pstrName, long lMinimum);

/*
 * Splits "<filer>:<path>" (or "[<filer>]:<path>") into new strings.
 * Without a ':' (or a ']' followed later by one) the whole text becomes the
 * path, no filer is set, and the result is FALSE.
 */
BooleanT KetterowParseLocation(char **ppstrFiler, char **ppstrHulm, const char *pstrText);

/* ---- Argument parsers (argv starts at the command word) -------------------------------- */

BooleanT KetterowParseArgsAbort(int argc, char **argv);
BooleanT KetterowParseArgsStatus(int argc, char **argv);
BooleanT KetterowParseArgsRelease(int argc, char **argv);
BooleanT KetterowParseArgsRestore(int argc, char **argv);
BooleanT KetterowParseArgsDestinations(int argc, char **argv);
/* help, service and diag do their whole work in the parser and set glError. */
BooleanT KetterowParseArgsHelp(int argc, char **argv);
BooleanT KetterowParseArgsService(int argc, char **argv);
BooleanT KetterowParseArgsDiag(int argc, char **argv);

/* ---- Commands that run registered ---------------------------------------------------- */

void KetterowAbort();
void KetterowRelease();
void KetterowRestore();
void KetterowStatus();
void KetterowStatusForPlugin();
void KetterowDestinations();

/*
 * One request to the listener and its reply, a checked record of the
 * reply class (a new reference), waiting at most the configured time.
 * FALSE when the request could not be sent, no reply came in time, or
 * the reply is not of the class.
 */
BooleanT KetterowAskListener(void **poReply, long tRequestType, void *oRequest, long tReplyType, long lReplyMagic);

/* PMGR_PROCESS_DIED_MSG from the local process manager: the listener's or the restore process's end. */
MsgWaitResultE KetterowProcessDied(MsgMessageO oMessage, void *oCookie);

/* The command list on the standard error. */
void KetterowPrintCommandList();

#endif
