/*
 * security.h - security cookies, the password scrambler, the root password
 * check and host clearances.
 *
 * Cookies: numbers kept per machine in the configuration file
 * "security.cfg", one stanza per process kind and direction ("Client Out
 * Cookies", "Client In Cookies", "Proxy Out Cookies", "Proxy In Cookies"),
 * the machine's name as keyword.  The process "GUI Proxy" uses the proxy
 * stanzas, every other process the client stanzas.  A cookie of 0 means
 * none is needed (the local machine, and inward cookies while [Security]
 * "Disabled" is true); -1 means none is known.  The file holds secrets and
 * is kept readable by its owner only (0600).
 *
 * The scrambler keeps passwords out of plain sight in configuration files
 * and messages; it is an obfuscation shared by every program of the
 * system, not a protection against anyone who holds this code.  A
 * scrambled text has one of two forms:
 *   - shifted: as long as the password, every character in the range
 *     SECURITY_RANGE_LOW to SECURITY_RANGE_HIGH (92 characters, neither the
 *     blank nor "!"), used for passwords made only of characters of that
 *     range;
 *   - hex: "!" followed by two lowercase hexadecimal digits per byte, used
 *     for every other password.
 * Both are keyed by a table of 64 shift values derived from the caller's
 * key string; position i of a password uses entry i modulo 64.  The
 * constants are fixed: texts scrambled by one program are unscrambled by
 * another.
 *
 * Clearances: the stanza [Clearances] of "security.cfg" holds one key per
 * privilege whose values are host name patterns ("*" matches any run of
 * characters); a host holds a privilege only when one of them matches it.
 */
#ifndef KT_CORE_SECURITY_H
#define KT_CORE_SECURITY_H

#include "qbtypes.h"

typedef struct MsgMessageS *MsgMessageO;

#define SECURITY_CONFIG_FILE "security.cfg"
#define SECURITY_PROXY_PROCESS "GUI Proxy"

/* The scrambler's printable range: input and output of the shifted form. */
#define SECURITY_RANGE_LOW 0x23
#define SECURITY_RANGE_HIGH 0x7E
#define SECURITY_RANGE_WIDTH (SECURITY_RANGE_HIGH - SECURITY_RANGE_LOW + 1)
#define SECURITY_KEY_TABLE_SIZE 64
/* The first character of the hex form. */
#define SECURITY_HEX_MARK '!'

/* ---- Cookies ----------------------------------------------------------- */

/* The cookie for a machine and direction; FALSE (with -1) when none is on record. */
BooleanT SecurityGetCookie(long *plCookie, const char *pstrMachineName, const char *pstrProcessName,
                           BooleanT bOutward);
BooleanT SecurityStoreCookie(const char *pstrMachineName, const char *pstrProcessName, long lCookie,
                             BooleanT bOutward);
/* TRUE when the checking of inward cookies is turned off. */
BooleanT SecurityIsOff();
/* Remove the machine's key from "Client Out Cookies", "Proxy Out Cookies" and "Client In Cookies". */
BooleanT SecurityRemoveClient(const char *pstrMachineName);
BooleanT SecurityRemoveServer(const char *pstrMachineName);
BooleanT SecurityRemoveClientInCookie(const char *pstrMachineName);

/* ---- Password scrambling ------------------------------------------------ */

/* A new scrambled text (freed with MemFree); FALSE for a NULL output or password. */
BooleanT SecurityEncryptPassword(char **ppstrResult, const char *pstrPassword, const char *pstrKey);
/* A new plain text; FALSE for a NULL output, an empty or NULL text or a malformed hex form. */
BooleanT SecurityDecryptPassword(char **ppstrResult, const char *pstrPassword, const char *pstrKey);
/* The scrambled text copied into pstrResult, which holds 2 * strlen(pstrPassword) + 2 bytes. */
BooleanT SecurityEncryptPasswordToString(char *pstrResult, const char *pstrPassword, const char *pstrKey);

/* ---- Root password ------------------------------------------------------ */

/*
 * TRUE when the password is the local root account's.  FALSE whenever that
 * cannot be shown: no shadow entry, no usable hash (empty, locked), a
 * hashing failure, an empty or NULL password.
 */
BooleanT SecurityCheckRootPassword(const char *pstrPassword);

/* ---- Host clearance ------------------------------------------------------ */

/* TRUE when the text matches the pattern, characters compared exactly, "*" matching any run. */
BooleanT SecurityCheckClearance(const char *pstrPattern, const char *pstrProperty);
/* The matcher's self-test; TRUE when every case passes. */
BooleanT SecurityTest();
/* The decision for a host and privilege goes to *pbCleared; TRUE when a decision was made. */
BooleanT SecurityCheckAccess(BooleanT *pbCleared, const char *pstrHostName, const char *pstrPrivilege);
/* The same for the machine of the message's source; FALSE (no decision) when the source names no machine. */
BooleanT SecurityCheckAccessFromMessage(BooleanT *pbCleared, MsgMessageO oSourceMessage, const char *pstrPrivilege);

/* ---- Module hooks ------------------------------------------------------- */

struct QuillboxContextS;
BooleanT SecurityInitialize();
BooleanT SecurityInitializeThread(struct QuillboxContextS *ptQbContext);
void SecurityReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
