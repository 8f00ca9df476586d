/*
 * productlog.h - the product log: the administrator's text record of what
 * the agent did, one line per event in <home>/etc/ketterow, archived once a
 * day (ketterowutils.h).  This module owns the line format:
 *
 *     "<date and time>: <level word, 12 wide>: <message>\n"
 *
 * and, as the first line of a fresh log after an archive,
 *
 *     "<date and time>: INFORMATION : Previous ketterow log file is archived to: <archive>\n"
 *
 * Messages come from other processes too; their control characters are
 * written escaped ("\n", "\t", "\x1b", ...), so one event is always one line.
 * ERROR lines also go to the system log as "GRAK: <message>" at error
 * priority; the connection (identity "Ketterow", LOG_PID | LOG_CONS,
 * LOG_DAEMON) is opened by the program at start-up.
 */
#ifndef KT_KETTEROW_PRODUCTLOG_H
#define KT_KETTEROW_PRODUCTLOG_H

#include "ktloglevel.h"
#include "qbtypes.h"

#include <string>

/* The catalog numbers of the level words; any other level reads "UNKNOWN". */
#define KT_LOG_LEVEL_TEXT_ID_BASE 108000129L
#define KT_LOG_LEVEL_UNKNOWN_TEXT_ID 108000134L

/* <home>/etc/ketterow, worked out at the first line when not set before (pool string). */
extern char *gpstrLogFile;

/*
 * Writes one line with the local time of lTime (seconds since 1970),
 * archiving the log first when a new day began.  TRUE when the line is in
 * the file; a log that cannot be opened or written loses the line (traced,
 * and a partly written line is taken back).  An ERROR line goes to the
 * system log in any case.
 */
BooleanT KtListenerLogOutput(TimeT lTime, long lLevel, const char *pstrMessage);

/*
 * The text with every control character (below 0x20, and 0x7F) written as
 * "\n", "\r", "\t" or "\xHH"; other bytes unchanged.  NULL gives "(null)".
 */
std::string KtLogEscapeText(const char *pstrText);

#endif
