/*
 * wexerror.h - the transfer error catalogue: every failure or notable event
 * of a transfer that reaches the administrator carries a code, and the
 * catalogue gives the code a severity, a one-line message, a likely cause
 * and a suggested action.
 *
 * Codes 1001-1998 are information, 2001-2998 warnings and 3001-3998
 * errors; a code has a row only when it lies strictly inside one of those
 * ranges and is listed.  The rows are constant data of this module: the
 * pointers handed out are never freed.
 */
#ifndef KT_KETTEROW_WEXERROR_H
#define KT_KETTEROW_WEXERROR_H

#include <stdarg.h>

#include "qbtypes.h"

/* One row of the catalogue. */
typedef struct GrakErrorS {
    int32_t errorCode;
    const char *pstrSeverity;
    const char *pstrMessage;
    const char *pstrCause;  /* may be the empty text */
    const char *pstrAction; /* may be the empty text */
} GrakErrorS;
typedef const GrakErrorS *GrakErrorO;

/* Formatted details and whole formatted strings hold at most this many characters. */
#define WEX_ERROR_TEXT_MAX 2047

/* The row of the code; NULL when the code lies outside the three ranges or is not listed. */
GrakErrorO WexGetErrorInfo(long error);

/*
 * A new string (freed by the caller with MemFree): the row's message, one
 * blank and the details formatted from pstrFormat and tArgs, cut to at most
 * WEX_ERROR_TEXT_MAX characters.  A NULL format gives no details.  NULL when
 * the code has no row.
 */
char *WexGetFormattedErrorString(long error, const char *pstrFormat, va_list tArgs)
    __attribute__((format(printf, 2, 0)));

#endif
