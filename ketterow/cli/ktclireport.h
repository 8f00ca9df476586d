/*
 * ktclireport.h - the relationship reports of the command-line tool, built
 * from the listener's status reply: the status table and its long form,
 * the destinations list and the key=value records of pluginstatus.
 *
 * The report functions take the reply object, the filter and the time the
 * lags are measured against, and write to the stream they are given; they
 * never talk to the listener, so a reply read from a file gives the same
 * text as one that came from the daemon.
 *
 * Text from outside (systems, paths, destinations, file names, error
 * texts) has its control characters escaped in the status and destinations
 * reports ("\n", "\x1b", ...), so one row is always one line; pluginstatus
 * percent-encodes '%', '&', '=' and the control characters of its values
 * instead, so that every record decodes to the original values.
 */
#ifndef KT_KETTEROW_CLI_KTCLIREPORT_H
#define KT_KETTEROW_CLI_KTCLIREPORT_H

#include <cstdio>
#include <ctime>
#include <string>

#include "ktrelrec.h"
#include "qbtypes.h"

/* The status request's session mask for status and pluginstatus: the restart-checkpoint row counts too. */
#define KETTEROW_STATUS_SESSION_MASK 38L

/* 0 "Uninitialized" ... 4 "Source", other values "Unknown". */
const char *KetterowStateString(long lState);
/* 0 "Idle" ... 8 "Idle with restart checkpoint", other values "Unknown". */
const char *KetterowStatusString(long lStatus);

/*
 * A new pool string: every run of '/' collapsed into one and a trailing '/'
 * removed unless the result is "/"; NULL or "" give "".  Two-byte
 * characters are walked whole.
 */
char *KetterowNormalizePath(const char *pstrPath);

/*
 * "[-| ]hh:mm:ss" in a static 80-byte buffer (each call reuses it): a
 * negative value gets "-" and is made positive, otherwise a blank stands in
 * front when bHadNegative is TRUE; hours are not wrapped at 24.
 */
const char *KetterowTimeString(long lLag, BooleanT bHadNegative);

/* "<n> KB" below 10 MiB, "MB" below 10 GiB, "GB" below 10 TiB, else "TB"; a static 80-byte buffer. */
const char *KetterowTransferredString(unsigned long long ullBytes);

/* TRUE when both are history rows whose destinations are equal ignoring case. */
long DestinationsEqual(void *oA, void *oB);

/* "system:path", with the system between '[' and ']' when it is an IPv6 literal (holds a ':'). */
std::string KetterowFullName(const char *pstrSystem, const char *pstrPath);

/* pluginstatus's encoding of one value: '%', '&', '=', bytes below 0x20 and 0x7F as "%XX". */
std::string KetterowPluginValue(const char *pstrValue);

/*
 * The status report after the "primary is ON" line: the table, or the long
 * form with bLong; only relationships with history that the filter
 * selects (the primary path after normalisation, or the secondary full
 * name, also with the system in brackets).  tNow is the one time every lag
 * is measured against.
 */
void KetterowReportStatus(FILE *pOut, KtHulmStatusReplyO oReply, const char *pstrFilter, BooleanT bLong,
                          time_t tNow);

/* Every relationship the filter selects (its primary path or full name), with the destinations of its softlocks. */
void KetterowReportDestinations(FILE *pOut, KtHulmStatusReplyO oReply, const char *pstrFilter);

/* "\ncount=<n>" and one "\nprimary=...&..." record per history row of every relationship with history. */
void KetterowReportPlugin(FILE *pOut, KtHulmStatusReplyO oReply);

#endif
