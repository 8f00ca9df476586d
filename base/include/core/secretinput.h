/*
 * secretinput.h - secrets typed by a user: one line read from the standard
 * input with the terminal's echo off while it is read (when the input is a
 * terminal), for the tools that ask for a password.  The reader keeps no
 * copy of what it read.
 */
#ifndef KT_CORE_SECRETINPUT_H
#define KT_CORE_SECRETINPUT_H

#include <cstddef>
#include <cstdio>

/* What a read of a secret line gave. */
enum class SecretLineE {
    eLine,        /* a line (or text before the end of the input) */
    eEnd,         /* the end of the input before any text */
    eInterrupted, /* SIGINT, SIGTERM, SIGHUP or SIGQUIT during the read */
};

/*
 * Switches the echo off when the standard input is a terminal, writes the
 * prompt (when not NULL) to pfPrompt, reads one line a byte at a time (so
 * the next line stays for the next read), restores the terminal and writes
 * a newline to pfPrompt after a prompt.  At most nCapacity characters are
 * kept in pcLine, followed by a NUL (pcLine holds nCapacity + 1 bytes);
 * *pbTooLong tells that more were typed.  The line feed, and a carriage
 * return before it, are dropped.
 */
SecretLineE KtReadSecretLine(FILE *pfPrompt, const char *pstrPrompt, char *pcLine, size_t nCapacity,
                             size_t *pnLength, bool *pbTooLong);

#endif
