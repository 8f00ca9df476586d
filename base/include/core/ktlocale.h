/*
 * ktlocale.h - locale catalogs: translated user texts looked up by number.
 *
 * Every user-visible text is written in the code in English together with
 * a number.  A catalog replaces texts by number; without one (the locale
 * "English" or none) the built-in texts are used.  The process's catalog
 * lives in the sub-record sLocale of the process context: a MAP of
 * LocaleEntryT sorted by number.  Texts of numbers whose quotient by
 * LOCALE_PLUGIN_DIVISOR exceeds LOCALE_PLUGIN_BASE belong to plug-ins, whose
 * catalogs are read into the process's catalog on a miss.
 *
 * Catalog files: <home>/locale/<locale>/locale.ctl for the main catalog and
 * <home>/locale/<locale>/locale<N>.ctl for plug-in N.  A line (at most
 * LOCALE_LINE_MAX characters kept, the rest dropped) is an entry when it
 * starts with a decimal number other than 0 in digits only, directly
 * followed by one blank; the text starts after the next double quote and
 * ends before the following double quote not preceded by a backslash, or at
 * the end of the line.  The text is kept as written, backslashes included.
 * A line without a double quote after the number, and every other line, is
 * skipped.  A number already in the catalog keeps its first text.
 *
 * A locale name is one directory name: a name holding '/' or naming "." or
 * ".." finds no catalog.
 *
 * A text can travel between processes with its number: the text, the byte
 * LOCALE_ID_SEPARATOR, then the number in decimal.
 */
#ifndef KT_CORE_KTLOCALE_H
#define KT_CORE_KTLOCALE_H

#include "map.h"
#include "qbtypes.h"

/* The locale names of the built-in texts: the main catalog's and the plug-in catalogs'. */
#define LOCALE_BUILTIN_NAME "English"
#define LOCALE_BUILTIN_PLUGIN_NAME "UK English"

/* Characters of a catalog line that are kept. */
#define LOCALE_LINE_MAX 255L
/* Catalog entries added each time the catalog grows. */
#define LOCALE_CATALOG_GROW_SIZE 256L
/* A number belongs to plug-in (number / divisor) when that exceeds the base. */
#define LOCALE_PLUGIN_DIVISOR 100000L
#define LOCALE_PLUGIN_BASE 1000L
/* Between a text and its number in a text that travels with its number. */
#define LOCALE_ID_SEPARATOR 0x7F

typedef struct LocaleEntryS {
    long lId;        /* the text number */
    char *pstrText;  /* the catalog text, owned by the entry */
} LocaleEntryT;

/* Sets the locale and loads its catalog; FALSE (previous catalog kept) when its catalog is missing. */
BooleanT LocaleSetLocale(const char *pstrLocale);
/* A new copy of the locale name; FALSE when none is set. */
BooleanT LocaleGetLocale(char **ppstrLocale);
/* The catalog's text for lId, else the default, else ""; valid until the catalog changes, never freed. */
const char *LocaleGetStaticString(const char *pstrString, long lId);
/* The same as a new copy, freed by the caller with MemFree. */
char *LocaleGetString(const char *pstrString, long lId);
/* Adds the catalog of plug-in lPlgId to the process's catalog; FALSE when its file is missing. */
BooleanT LocaleReadPluginLocale(long lPlgId);
/* A new text: the text, LOCALE_ID_SEPARATOR and the number; "" for a NULL or empty text. */
char *LocaleCreateStringWithId(const char *pstrString, long lId);
/* A new text: the catalog's text for a text with its number, else a copy of the text. */
char *LocaleResolveStringWithId(const char *pstrRequest);
/* TRUE and the entry (its text new, freed by the caller) when the line is a catalog entry. */
BooleanT LocaleLineIsEntry(LocaleEntryT *ptEntry, const char *pstrLine);

/* The callbacks of catalog MAPs of LocaleEntryT: order by number, find by a long key, free the text. */
long LocaleLocateCachedEntry(const void *pNewEntry, const void *pMapEntry);
long LocaleFindCachedEntry(const void *pKey, const void *pMapEntry);
void LocaleReleaseCachedEntry(void *pEntry);

/* A new copy of configure.cfg [Locale] "Catalog", NULL when it is not set. */
char *LocaleGetConfiguration();

/* ---- Module hooks ------------------------------------------------------ */

struct QuillboxContextS;
/* Makes the catalog the reader of the base library's catalog texts. */
BooleanT LocaleInitialize();
/* Sets the locale named by configure.cfg [Locale] "Catalog" (none: built-in texts). */
BooleanT LocaleInitializeThread(struct QuillboxContextS *ptQbContext);
/* Releases the catalog and the locale name. */
void LocaleReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
