/*
 * ndmppassword.h - the NDMP account's password setting, shared by the
 * programs that write it (ktpassword), check a login against it (the NDMP
 * agent) and log in with it (the installation check).
 *
 * The password lives in ketterow.cfg as the displayable setting
 * [NDMP:Password] "Value" (read by the configuration getters as the
 * setting NDMP "Password"), scrambled by SecurityEncryptPassword with
 * NDMP_PASSWORD_KEY.  The key is the same on every installation: a
 * configuration package carries the stanza to other hosts, and the mode
 * 0600 of ketterow.cfg and of packages protects the scrambled value.  A
 * stored value equal to NDMP_PASSWORD_LOCKED in any case marks the account
 * as locked and is stored as it stands, unscrambled.
 */
#ifndef KT_NDMP_NDMPPASSWORD_H
#define KT_NDMP_NDMPPASSWORD_H

#include <strings.h>

#define NDMP_PASSWORD_FILE "ketterow.cfg"
#define NDMP_PASSWORD_TITLE "NDMP"
#define NDMP_PASSWORD_KEYWORD "Password"
/* The stanza [NDMP_PASSWORD_TITLE:NDMP_PASSWORD_KEYWORD] holds the key "Value". */
#define NDMP_PASSWORD_VALUE_KEYWORD "Value"
#define NDMP_PASSWORD_LOCKED "locked"
/* Thirteen lower-case letters. */
#define NDMP_PASSWORD_KEY "btycnbwmkyovq"
/* The longest password, in bytes. */
#define NDMP_PASSWORD_MAX 1023

/* TRUE for a stored value that marks the account as locked. */
inline bool NdmpPasswordIsLocked(const char *pstrStored)
{
    return pstrStored != nullptr && strcasecmp(pstrStored, NDMP_PASSWORD_LOCKED) == 0;
}

#endif
