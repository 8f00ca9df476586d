/*
 * secretline.h - the password prompts of the stream tools: a line read from
 * the standard input with echo off on a terminal, and the first line of a
 * password file (the application-restore child mode).  Neither keeps a copy.
 */
#ifndef KT_VORN_SECRETLINE_H
#define KT_VORN_SECRETLINE_H

#include <cstddef>

#include "fcrypt.h"
#include "session.h"

/*
 * Asks on the standard error and reads one line from the standard input,
 * a byte at a time so that the next line stays for the next prompt.  At
 * most 64 characters are kept ("Truncating the password to 64
 * characters" when more were typed); a trailing line feed or carriage
 * return is dropped.  FALSE at the end of the input or on an interruption.
 */
bool vn_read_secret_line(const char *pstrPrompt, char acLine[FCRYPT_MAX_PASSWORD + 1], size_t *pnLength);

/*
 * The session's password from the first line of a file (at most 64
 * characters, its line feed or carriage return dropped).  FALSE, with a
 * message, when the file cannot be read.
 */
bool vn_read_password_file(rpl_Session *session, const char *pstrPath);

#endif
