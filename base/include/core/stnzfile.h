/*
 * stnzfile.h - stanza files: the text form of stanzas on disk, the open
 * stanza file with its cursor, and the whole-file operations that read,
 * append, rewrite and scan configuration files.
 *
 * The text form:
 *   - A file is a sequence of lines ended by a line feed (the last line may
 *     lack it).  Carriage returns are dropped wherever they stand.  At most
 *     STNZ_LINE_MAX bytes of a line are kept; the rest of a longer line is
 *     read and thrown away.  A two-byte character (see strbase.h) is one
 *     character and never counts as one of the marks below.
 *   - Title line: optional blanks, "[", a name, "]", anything.  The name is
 *     a title, or a category, ":" and a title split at the first ":".  Blanks
 *     at both ends of each part are dropped.  The first non-blank character
 *     after "[" belongs to the name whatever it is, unless it is ":" or the
 *     end of the line.  An empty category or title makes the line no title.
 *   - Key line: optional blanks, a keyword (its first character neither "="
 *     nor "["), "=", the argument.  The keyword ends at the first "=", blanks
 *     at its end dropped; the argument is the rest of the line as it stands.
 *   - Every other line carries no data: readers skip it and rewrites drop it.
 *   - The argument holds values separated by ",".  "!" escapes the next
 *     character ("!n" is a line feed); unescaped blanks around a value are
 *     dropped; an empty item is a NULL value, but an argument of blanks only
 *     gives no values.  Writers escape "!", ",", a line feed and the blanks
 *     at either end of a value; a NULL value is written as nothing.
 *   - Titles, categories and keywords are taken as they stand (no escapes).
 *     A writer refuses a name that would not read back the same (a keyword
 *     holding "=", ",", a line break or a trailing "!", a title holding "]"
 *     after its first character, blanks at either end, ...) and a line longer
 *     than STNZ_LINE_MAX bytes, so nothing it writes is cut or changed on the
 *     way back.
 *   - Names compare ignoring the case of ASCII letters; a missing category
 *     equals an empty one.
 *
 * Open modes and locks (the file stream's, see filestream.h):
 *   STNZ_MODE_READ    the file must exist (a missing one is not touched);
 *                     "<path>.lck" shared.
 *   STNZ_MODE_APPEND  text goes to the end of the file (created when
 *                     missing), a stanza always on a line of its own;
 *                     "<path>.lck" shared, the file exclusive.  The file's
 *                     content can be read meanwhile only by the whole-file
 *                     append (StnzAddStanzaToFile), not through the cursor.
 *   STNZ_MODE_UPDATE  the file is created when missing; "<path>.lck"
 *                     exclusive; changes are rewrites through "<path>.new",
 *                     which replace the file only once complete and synced.
 *                     A "<path>.new" left by a writer that died is removed
 *                     when the file is next opened for update.
 *
 * Strings handed out are new copies from the default pool (MemFree); stanzas
 * and keys are released with StnzRelease / StnzReleaseKey, lists and objects
 * with ObjRelease.  Whole-file operations open, work and close: none keeps a
 * lock between calls.  An open stanza file belongs to one thread.
 */
#ifndef KT_CORE_STNZFILE_H
#define KT_CORE_STNZFILE_H

#include <stddef.h>

#include "filestream.h"
#include "list.h"
#include "objbase.h"
#include "stnz.h"

/* The longest line kept, in bytes (a 4096-byte buffer with its terminator). */
#define STNZ_LINE_MAX 4095L

#define STNZ_MODE_READ 257L
#define STNZ_MODE_APPEND 515L
#define STNZ_MODE_UPDATE 516L

/* ---- The open stanza file ------------------------------------------------ */

#define STNZ_FILE_MAGIC 0xC9230BA6L
#define STNZ_FILE_DESCRIPTOR "o;i;s;s;s;s;i;"

typedef struct StnzFileS {
    FileStreamO FD;        /* the file stream */
    int32_t iOpenMode;     /* STNZ_MODE_... */
    char *pstrCatagory;    /* the current stanza; NULL without category */
    char *pstrTitle;       /* the current stanza; NULL before one is found */
    char *pstrKeyword;     /* the current key line: the keyword as searched for */
    char *pstrArgument;    /* the current key line's raw argument */
    int32_t offsetStanza;  /* offset of the line after the current title line */
} StnzFileS;
typedef StnzFileS *StnzFileO;
static_assert(sizeof(StnzFileS) == 56 && offsetof(StnzFileS, offsetStanza) == 48, "STNZ_FILE layout");

/* ---- A stanza list that remembers its file ------------------------------- */

#define STNZ_DYNAMIC_LIST_MAGIC 0xC976F067L
#define STNZ_DYNAMIC_LIST_DESCRIPTOR "o;s;"

typedef struct StnzDynamicListS {
    ListO oStnzList;  /* LIST of OBJ_STANZA */
    char *pstrPath;   /* the file it was loaded from */
} StnzDynamicListS;
typedef StnzDynamicListS *StnzDynamicListO;

/* ---- The state of one directory scan ------------------------------------- */

#define STNZ_SCAN_FOR_STNZ_LISTS_CONTEXT_MAGIC 0xC9312281L
#define STNZ_SCAN_FOR_STNZ_LISTS_CONTEXT_DESCRIPTOR "o;s;b;"

typedef struct StnzScanForStnzListsContextS {
    ListO oAddToList;         /* the result: a list of stanza lists */
    char *pstrFileExtension;  /* NULL or "" for every file */
    BooleanT bContinueOnBadFile;
} StnzScanForStnzListsContextS;
typedef StnzScanForStnzListsContextS *StnzScanForStnzListsContextO;

/* ---- Lines ----------------------------------------------------------------- */

/* Loose tests: "[" then a "]" somewhere; a first character other than "=" or "[" and a later "=". */
BooleanT StnzLineIsTitle(const char *pstrLine);
BooleanT StnzLineIsKey(const char *pstrLine);
/* The outputs are set only on TRUE; the category is NULL when the title has none. */
BooleanT StnzLineToTitle(char **ppstrCatagory, char **ppstrTitle, const char *pstrLine);
BooleanT StnzLineToKeywordAndArgument(char **ppstrKeyword, char **ppstrArgument, const char *pstrLine);
/* A new key named pstrKeyword holding the values of a raw argument. */
BooleanT StnzAddValues(StnzKeyT **ppKey, const char *pstrKeyword, const char *pstrArgument);
BooleanT StnzLineToKey(StnzKeyT **ppKey, const char *pstrLine);

/* ---- The open file and its cursor ------------------------------------------ */

BooleanT StnzOpenFile(StnzFileO *poStnzFile, const char *pstrPath, long iOpenMode);
BooleanT StnzCloseFile(StnzFileO *poStnzFile);
BooleanT StnzRewindFile(StnzFileO oStnzFile);
/* The open mode; -1 for a NULL file or one without stream. */
long StnzFileOpenMode(StnzFileO oStnzFile);

BooleanT StnzCurrentTitle(char **ppstrCatagory, char **ppstrTitle, StnzFileO oStnzFile);
BooleanT StnzCurrentKeyword(char **ppstrKeyword, StnzFileO oStnzFile);
BooleanT StnzCurrentArgument(char **ppstrArgument, StnzFileO oStnzFile);
BooleanT StnzLoadCurrentKey(StnzKeyT **ppKey, StnzFileO oStnzFile);

/*
 * Searches.  A search that fails leaves the read position and the cursor as
 * they were.
 *   FindStanza: stanza [category:title] becomes current (a NULL or empty
 *     category matches only a title without category).
 *   FindKeyword: the next key line of that keyword from the read position
 *     on, in any stanza.
 *   FindKeywordInStanza: the first key line of that keyword in the current
 *     stanza.
 *   FindNextStanza / FindNextKeyword: the next title line / the next key
 *     line before the next title line.
 */
BooleanT StnzFindStanza(StnzFileO oStnzFile, const char *pstrCatagory, const char *pstrTitle);
BooleanT StnzFindKeyword(StnzFileO oStnzFile, const char *pstrKeyword);
BooleanT StnzFindKeywordInStanza(StnzFileO oStnzFile, const char *pstrKeyword);
BooleanT StnzFindNextStanza(StnzFileO oStnzFile);
BooleanT StnzFindNextKeyword(StnzFileO oStnzFile);
/* The current stanza with all its keys; the read position is kept. */
BooleanT StnzLoadCurrentStanza(StnzT **ppStanza, StnzFileO oStnzFile);

/* ---- Writing ----------------------------------------------------------------- */

/* To an append file, or to an update file while its output is open (a rewrite). */
BooleanT StnzFileWriteStanza(StnzFileO oStnzFile, const StnzT *pStanza);
/* Append mode only. */
BooleanT StnzFileAppendStanza(StnzFileO oStnzFile, const StnzT *pStanza);
/*
 * Update mode only.  The file is rewritten: title and key lines are copied
 * as read, other lines are dropped.  Remove drops every stanza
 * [category:title] (and writes no empty lines); Replace puts pStanza in
 * place of the first stanza of its category and title, drops the others, or
 * appends it.  A failed rewrite leaves the file exactly as it was.
 */
BooleanT StnzFileRemoveStanza(StnzFileO oStnzFile, const char *pstrCatagory, const char *pstrTitle);
BooleanT StnzFileReplaceStanza(StnzFileO oStnzFile, const StnzT *pStanza);
/* Update mode: the file becomes the OBJ_STANZA items of the list, in order. */
BooleanT StnzFileSaveStanzaList(ListO oList, StnzFileO oStnzFile);

/* ---- Whole files ------------------------------------------------------------- */

BooleanT StnzLoadStanzaFromFile(StnzT **ppStanza, const char *pstrPath, const char *pstrCatagory,
                                const char *pstrTitle);
/* Every stanza from the read position on, as a new LIST of OBJ_STANZA in file order. */
BooleanT StnzFileLoadStanzaList(ListO *poList, StnzFileO oStnzFile);
BooleanT StnzLoadStanzaListFromFile(ListO *poList, const char *pstrPath);
BooleanT StnzLoadDynamicStanzaListFromFile(StnzDynamicListO *poList, const char *pstrPath);
BooleanT StnzSaveStanzaListToFile(ListO oList, const char *pstrPath);
BooleanT StnzSaveDynamicStanzaListToFile(StnzDynamicListO oList);
/* The first key of that keyword in stanza [category:title], named as the caller spells the keyword. */
BooleanT StnzLoadKeyFromFile(StnzKeyT **ppKey, const char *pstrPath, const char *pstrCatagory,
                             const char *pstrTitle, const char *pstrKeyword);
/* Appends the stanza unless the file already has one of its category and title (then FALSE). */
BooleanT StnzAddStanzaToFile(StnzT *ptStanza, const char *pstrPathName);
BooleanT StnzReplaceStanzaInFile(StnzT *ptStanza, const char *pstrPathName);
BooleanT StnzRemoveStanzaFromFile(const char *pstrCatagory, const char *pstrTitle, const char *pstrPathName);
/*
 * Adds the key to stanza [category:title] (created at the end when missing):
 * appended, or with bReplace in place of every key of its keyword.  The key
 * is taken over once the stanza is loaded (*pptKey cleared); when the stanza
 * cannot be loaded the key stays the caller's.
 */
BooleanT StnzAddKeyToFile(const char *pstrPathName, const char *pstrCatagory, const char *pstrTitle,
                          StnzKeyT **pptKey, BooleanT bReplace);
/*
 * Loads every stanza file of a directory whose name ends with the extension
 * (every file when it is NULL or empty; lock files never) into a new list
 * of stanza lists.
 */
BooleanT StnzScanDirForStnzLists(ListO *poStnzLists, const char *pstrDir, const char *pstrFileExtension,
                                 BooleanT bContinueOnBadFile);

/* ---- Start-up ------------------------------------------------------------------ */

/* Builds the STNZ_FILE template; the module's process-wide initialiser calls it. */
BooleanT StnzFileBuildTemplate();

#endif
