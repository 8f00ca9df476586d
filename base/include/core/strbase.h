/*
 * strbase.h - byte strings and the double-byte rule.
 *
 * Text is held as NUL-terminated byte strings.  In a double-byte codeset a
 * lead byte followed by a non-NUL byte forms one character of two bytes,
 * whose value is (lead byte * 256) + trail byte; a single-byte character has
 * its byte value (1 to 255) and 0 stands for the terminator.  Every walk goes
 * through StrGetChar/StrPutChar, so a search for '/' or ',' never matches the
 * second byte of a two-byte character.
 *
 * The lead-byte table follows the process codeset (chosen at start-up): in a
 * double-byte codeset the bytes 0x80-0x9F and 0xE0-0xFF are lead bytes; in
 * UTF-8, in the C/POSIX locale and in any other codeset no byte is.
 *
 * Sizes are in bytes: a size counts the terminator, a size "NoTerm" does not.
 * New strings come from the default pool (or the pool given) and are freed
 * by the caller with MemFreeInternal (MemFree).  A NULL string argument gives
 * the neutral result (0, NULL, FALSE or the empty text).
 */
#ifndef KT_CORE_STRBASE_H
#define KT_CORE_STRBASE_H

#include <stdarg.h>

#include "mem.h"
#include "qbtypes.h"

/* Slots of a token array from StrSplitString: at most 23 tokens, then NULL. */
#define STR_MAX_TOKENS 24

/* ---- The lead-byte table ---------------------------------------------- */

/* Chooses the lead-byte table for a codeset name (as nl_langinfo(CODESET) gives it). */
void StrSelectLeadByteTable(const char *pstrCodeset);

/* ---- Character primitives --------------------------------------------- */

BooleanT StrIsDBCSLeadByte(const int iChar);
BooleanT StrCharIsAscii(const int iChar);
/* The character at *ppstrString, advancing past it; 0 at the terminator (not advancing). */
int StrGetChar(const char **ppstrString);
/* Writes one character and advances (returns 1 or 2); 0 writes a terminator without advancing. */
int StrPutChar(char **ppstrString, int iChar);
int StrGetCharAtPointer(const char *pstrString);
char *StrForwardNChars(const char *pstrString, long lCharCount);
int StrGetCharAfterPointer(const char *pstrString, int iCharsAfter);
/*
 * Backward walk: returns the character that ends at *ppstrString and moves
 * before it.  The position sits on a character's last byte.  It reads the
 * byte before the position, so the caller keeps the walk inside the text and
 * never calls it on a text's first byte unless a byte of the caller's
 * precedes it.  0 at the terminator, without moving.
 */
int StrPrevChar(const char **ppstrString);

/* ---- Sizes and queries ------------------------------------------------ */

long StrSize(const char *pstrString);
long StrSizeNoTerm(const char *pstrString);
long StrSizeRange(const char *pstrString, long lNumChars);
long StrSizeRangeNoTerm(const char *pstrString, long lNumChars);
long StrCharCount(const char *pstrString);
char *StrTerminatorPosition(const char *pstrSource);
BooleanT StrIsAscii(const char *pstrString);

/* ---- Comparison (-1, 0, 1 unless said; NULL compares as "") ----------- */

long StrCompare(const char *pstrString1, const char *pstrString2);
long StrCompareNoCase(const char *pstrString1, const char *pstrString2);
long StrCompareRange(const char *pstrString1, const char *pstrString2, long lLength);
long StrCompareRangeNoCase(const char *pstrString1, const char *pstrString2, long lLength);
/* Compares lLength characters; a difference gives A's value minus B's. */
long StrCompareRangeExact(const char *pstrStringA, const char *pstrStringB, long lLength);
long StrCompareRangeExactNoCase(const char *pstrStringA, const char *pstrStringB, long lLength);

/* ---- Search (positions in the searched text; NULL when not found) ----- */

char *StrNextCharMatch(const char *pstrString, int iMatch);
char *StrNextCharMatchNoCase(const char *pstrString, int iMatch);
char *StrNextCharMatchRange(const char *pstrString, int iMatch, long lRange);
char *StrLastCharMatch(const char *pstrString, int iMatch);
char *StrFindSubString(const char *pstrSource, const char *pstrSubString);
char *StrFindSubStringNoCase(const char *pstrSource, const char *pstrSubString);
char *StrFindVariableDelimiter(const char *pstrString, int *aiDelimiters, long lNumDelimiters);

/*
 * ---- Copies into caller buffers ----------------------------------------
 * The caller provides the room.  Each returns the position of the
 * terminator it wrote (or where it would stand).  The range copies test the
 * source position before each character, so a two-byte character that starts
 * in the last byte of the range is copied whole (lCount + 1 bytes); a copy cut
 * by the range is not terminated.
 */
char *StrCopy(char *pstrDestination, const char *pstrSource);
char *StrCopyRange(char *pstrDestination, const char *pstrSource, long lCount);
char *StrAppend(char *pstrDestination, const char *pstrSource);
char *StrAppendRange(char *pstrDestination, const char *pstrSource, long lCount);
char *StrConvertChar(char *pstrNewString, const char *pstrOldString, int iNewChar, int iOldChar);
/* Fills exactly lLength bytes (never more); no terminator; returns the end. */
char *StrPad(char *pstrBase, long lLength, int iPadChar);
char *StrTerminate(char *pstrString, char *pstrStripList);

/* ---- New strings (the caller frees them) ------------------------------ */

char *StrDuplicateIntoPool(const char *pstrSource, MemPoolIdT Pool);
char *StrDuplicateIntoPoolNullIfEmpty(const char *pstrSource, MemPoolIdT Pool);
char *StrDuplicateRangeIntoPool(const char *pstrSource, MemPoolIdT tPool, long lCount);
char *StrDuplicateToChar(const char *pstrString, int iTermChar);
char *StrDuplicateToCharWithTerm(const char *pstrString, int iTermChar);
char *StrDuplicateToLastChar(const char *pstrString, int iTermChar);
char *StrDuplicateToLastCharWithTerm(const char *pstrString, int iTermChar);
char *StrDuplicateToVariableDelimChar(const char *pstrString, int *aiDelimiters, long lNumDelimChars);
char *StrDuplicateToSubString(const char *pstrSource, const char *pstrSub);
char *StrDuplicateToSubStringNoCase(const char *pstrSource, const char *pstrSub);
/* Concatenation of a NULL-terminated list of strings. */
char *StrCat(const char *pstrFirstComponent, ...) __attribute__((sentinel));
char *StrJoin(char **ppstrString, char *pstrAppend);
char *StrReplaceChar(const char *pstrOldString, long lOldChar, long lNewChar);
char *StrConvertToLower(char **ppstrNewString, const char *pstrOldString);
char *StrConvertToUpper(char **ppstrNewString, const char *pstrOldString);

/* ---- Conversions ------------------------------------------------------ */

BooleanT StrToBoolean(const char *pstrSource, BooleanT *pbValue);
BooleanT StrToInteger(const char *pstrSource, long *plValue);
BooleanT StrToInt64(const char *pstrSource, int64 *ptValue);
BooleanT StrFromBoolean(char **ppstrResult, BooleanT bValue);
BooleanT StrFromInteger(char **pstrResult, long lValue);
BooleanT StrFromInt64(char **ppstrResult, int64 tValue);
BooleanT StrHexFromInteger(char **pstrResult, long lValue);
BooleanT StrHexFromInt64(char **pstrResult, int64 tValue);
/* The value of one hexadecimal digit (either letter case), -1 for any other character. */
int StrHexDigitValue(char c);
BooleanT StrFromIpAddr(char **pstrResult, unsigned long lValue);
char *StrFromInt64Time(int64 tTime);
/* Wide form: one 16-bit little-endian unit per character. */
long StrToUnicode(char *pstrDest, const char *pstrSrc, long lConvertChars);
long StrFromUnicode(char **ppstrDest, char *pstrSrc, long lSrcLength);

/* ---- Formatting into a caller buffer ---------------------------------- */

BooleanT StrFormat(char *pstrBuffer, long lSize, const char *pstrFormat, ...)
    __attribute__((format(printf, 3, 4)));
BooleanT StrFormatVa(char *pstrBuffer, long lSize, const char *pstrFormat, va_list tArgs)
    __attribute__((format(printf, 3, 0)));

/* ---- Tokens, ranges and patterns -------------------------------------- */

/* One tokenization per process at a time; the state lives in the process context. */
char *StrToken(char *pstrSource, const char *pstrDelimiters);
char **StrSplitString(const char *string, const char *delim);
void StrFreeTokens(char **tokens);
BooleanT StrParseHourRange(char *szInput, int *phr1, int *phr2);
BooleanT StrParseDayRange(char *szInput, int *dow1, int *dow2);
/* A POSIX extended regular expression from a glob pattern. */
BooleanT StrBuildRegExpLiteralWithQuoting(char **ppstrRegExp, const char *pstrSearchPattern,
                                          BooleanT bTieToLineEnds, char cQuoteChar);
BooleanT StrBuildRegExpLiteral(char **ppstrRegExp, const char *pstrSearchPattern, BooleanT bTieToLineEnds);
BooleanT StrBuildRegExp(char **ppstrRegExp, const char *pstrSearchPattern);

/* ---- Module hooks ----------------------------------------------------- */

struct QuillboxContextS;
BooleanT StrBaseInitialize();
BooleanT StrBaseInitializeThread(struct QuillboxContextS *ptQbContext);
void StrBaseReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
