/*
 * getoption.h - the option scanner of the product's command-line programs
 * (ketterow, ktinstallcheck): getopt with POSIX semantics, so scanning
 * stops at the first operand, with glibc's own messages switched off (the
 * programs print their own).
 */
#ifndef KT_KETTEROW_GETOPTION_H
#define KT_KETTEROW_GETOPTION_H

/* The next option character, '?' for one not in pstrOptions (optopt names it), -1 at the end; traced. */
int GetOption(int argc, char **argv, const char *pstrOptions);

#endif
