/*
 * cfg.h - configuration settings: reading and writing the settings of the
 * installation, each named by a configuration file, a title and a keyword
 * and kept in a stanza file (stnzfile.h) under <home>/config.
 *
 * A setting (file, title, keyword) lives in one of two forms:
 *   - displayable: stanza [Title:Keyword] holding the key "value";
 *   - plain: stanza [Title] (no category) holding the key Keyword.
 * Readers look at the displayable form first and the plain form second;
 * setters update the displayable form when the file has it and the plain
 * form otherwise (created at the end of the file, the file created when
 * missing).  The value of a setting is the first value of its key.  Names
 * compare ignoring the case of ASCII letters.
 *
 * Getters: a setting found gives its converted first value and the
 * conversion's result (a text that does not convert leaves the output as
 * it was and gives FALSE; a key without values reads as 0 for the integer
 * getters and as NULL for strings, and fails the boolean getter).  A missing
 * setting or file stores the caller's default (a copy for strings) and
 * gives FALSE; callers that only want the value ignore the result.
 *
 * Every call opens, locks, works on and closes the file, so nothing is
 * cached.  Edits that read and rewrite (setters, value and entry edits, key
 * removal) do all of it under one exclusive lock of the file, so an edit by
 * another process is never lost in between.
 *
 * The Cfg... calls use <home>/config; the CfgLocal... calls take an
 * alternative path (NULL for none) naming <home>/<path> instead.  When a
 * task runs for a remote client whose configuration is served by a
 * configuration server, the Cfg... calls are meant to go to that server;
 * no task carries remote details yet, so every call is local (see
 * CfgUtilDoRemote).
 *
 * Strings, stanzas, keys and lists handed out are new; the caller frees
 * them (MemFree, StnzRelease, StnzReleaseKey, ObjRelease).  Value lists are
 * LISTs (any item class) of OBJ_STRING.
 */
#ifndef KT_CORE_CFG_H
#define KT_CORE_CFG_H

#include "list.h"
#include "objbase.h"
#include "qbtypes.h"
#include "stnz.h"

/* The remote-configuration details of a task (found among its context objects). */
#define CFG_UTIL_REMOTE_CONFIG_DETAILS_MAGIC 0xCA46D3ABL
#define CFG_UTIL_REMOTE_CONFIG_DETAILS_DESCRIPTOR "s;s;o;"

typedef struct CfgUtilRemoteConfigDetailsS {
    char *pstrServer; /* machine name of the configuration server */
    char *pstrClient; /* the client whose configuration is meant */
    ListO oExtList;   /* reserved for extensions */
} CfgUtilRemoteConfigDetailsS;
typedef CfgUtilRemoteConfigDetailsS *CfgUtilRemoteConfigDetailsO;

/* The key of a displayable setting. */
#define CFG_DISPLAYABLE_KEYWORD "value"

/* ---- Stanzas and keys ------------------------------------------------------ */

/* A new path <home>/config/<file>. */
char *CfgBuildPath(const char *pstrFileName);
/* Stanza [Title] (no category). */
BooleanT CfgGetStanza(StnzT **ppStanza, const char *pstrStanzaFile, const char *pstrStanzaTitle);
BooleanT CfgGetStanzaList(ListO *poList, const char *pstrStanzaFile);
/* The file becomes the stanzas of the list. */
BooleanT CfgReplaceStanzaList(const char *pstrStanzaFile, ListO oList);
/* Appends the stanza unless one of its category and title is there. */
BooleanT CfgAddStanza(StnzT *pStanza, const char *pstrStanzaFile);
BooleanT CfgReplaceStanza(StnzT *pStanza, const char *pstrStanzaFile);
BooleanT CfgRemoveStanza(const char *pstrCatagory, const char *pstrTitle, const char *pstrStanzaFile);
/* The setting's key (displayable form first), as a new key. */
BooleanT CfgGetKey(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                   StnzKeyT **ppKey);
/* Always local: removes the first key KeyName of stanza [StanzaName] (plain form). */
BooleanT CfgRemoveKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName);

/* ---- Typed settings ---------------------------------------------------------- */

BooleanT CfgGetBoolean(BooleanT *pbValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                       const char *pstrKeyword, BooleanT bDefault);
BooleanT CfgGetInteger(long *plValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                       const char *pstrKeyword, long lDefault);
BooleanT CfgGetInt64(int64 *pllValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                     const char *pstrKeyword, int64 llDefault);
BooleanT CfgGetString(char **ppstrValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                      const char *pstrKeyword, const char *pstrDefault);
/* All values in order; FALSE and the output untouched when the setting is missing. */
BooleanT CfgGetValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                         const char *pstrKeyword);

BooleanT CfgSetBoolean(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                       BooleanT bValue);
BooleanT CfgSetInteger(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                       long lValue);
BooleanT CfgSetInt64(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                     int64 llValue);
/* NULL writes an empty value. */
BooleanT CfgSetString(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                      const char *pstrValue);
BooleanT CfgSetValueList(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                         ListO oValueList);

/* ---- Value lists (displayable form) and values of plain keys ------------------- */

/*
 * Appends an entry to the value list of stanza [Title:Keyword] (created when
 * missing).  With bUnique an entry equal to one already there (ignoring
 * case with bNoCase) is refused: FALSE, nothing written.  On TRUE the whole
 * new list is handed out when poValueList is not NULL.
 */
BooleanT CfgAddEntryToValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                                const char *pstrKeyword, const char *pstrEntry, BooleanT bUnique,
                                BooleanT bNoCase);
/* Removes the first equal entry; FALSE (nothing written) when there is none. */
BooleanT CfgRemoveEntryFromValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                                     const char *pstrKeyword, const char *pstrEntry, BooleanT bNoCase);
/* Appends a value to key KeyName of stanza [StanzaName] (which must exist). */
BooleanT CfgAddValueToKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                          const char *pstrNewValue);
/* Removes every value equal to the one given; FALSE when none was there. */
BooleanT CfgRemoveValueFromKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                               const char *pstrValueToRemove);

/* ---- Stanza lists in memory (never remote) ---------------------------------- */

/* Lends the setting's key: the list keeps it. */
BooleanT CfgGetKeyFromList(ListO oStanzaList, const char *pstrStanzaTitle, const char *pstrKeyword,
                           StnzKeyT **ppKey);
BooleanT CfgGetBooleanFromList(BooleanT *pbValue, ListO oStanzaList, const char *pstrStanzaTitle,
                               const char *pstrKeyword, BooleanT bDefault);
BooleanT CfgGetIntegerFromList(long *plValue, ListO oStanzaList, const char *pstrStanzaTitle,
                               const char *pstrKeyword, long lDefault);
BooleanT CfgGetInt64FromList(int64 *pllValue, ListO oStanzaList, const char *pstrStanzaTitle,
                             const char *pstrKeyword, int64 llDefault);
BooleanT CfgGetValueListFromList(ListO *poValueList, ListO oStanzaList, const char *pstrStanzaTitle,
                                 const char *pstrKeyword);
/* The text of the first OBJ_STRING item split at each ",", blanks around items dropped, empty items skipped. */
BooleanT CfgParseValueList(ListO *poReturnList, ListO oValueList);

/* ---- Local operations (alternative path: NULL for <home>/config) ------------- */

BooleanT CfgLocalGetStanza(StnzT **ppStanza, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                           const char *pstrAltPath);
BooleanT CfgLocalGetStanzaList(ListO *poList, const char *pstrStanzaFile, const char *pstrAltPath);
BooleanT CfgLocalReplaceStanzaList(const char *pstrStanzaFile, ListO oList, const char *pstrAltPath);
BooleanT CfgLocalAddStanza(StnzT *pStanza, const char *pstrStanzaFile, const char *pstrAltPath);
BooleanT CfgLocalReplaceStanza(StnzT *pStanza, const char *pstrStanzaFile, const char *pstrAltPath);
BooleanT CfgLocalRemoveStanza(const char *pstrCatagory, const char *pstrStanzaFile, const char *pstrTitle,
                              const char *pstrAltPath);
BooleanT CfgLocalGetKey(StnzKeyT **ppKey, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                        const char *pstrKeyword, const char *pstrAltPath);
BooleanT CfgLocalGetBoolean(BooleanT *pbValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                            const char *pstrKeyword, const char *pstrAltPath, BooleanT bDefault);
BooleanT CfgLocalGetInteger(long *plValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                            const char *pstrKeyword, const char *pstrAltPath, long lDefault);
BooleanT CfgLocalGetInt64(int64 *pllValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                          const char *pstrKeyword, const char *pstrAltPath, int64 llDefault);
BooleanT CfgLocalGetString(char **ppstrValue, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                           const char *pstrKeyword, const char *pstrAltPath, const char *pstrDefault);
BooleanT CfgLocalGetValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                              const char *pstrKeyword, const char *pstrAltPath);
BooleanT CfgLocalSetInteger(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                            long lValue, const char *pstrAltPath);
BooleanT CfgLocalSetInt64(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                          int64 llValue, const char *pstrAltPath);
BooleanT CfgLocalSetString(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                           const char *pstrValue, const char *pstrAltPath);
BooleanT CfgLocalSetValueList(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                              ListO oValueList, const char *pstrAltPath);
BooleanT CfgLocalSetBoolean(const char *pstrStanzaFile, const char *pstrStanzaTitle, const char *pstrKeyword,
                            BooleanT bValue, const char *pstrAltPath);
BooleanT CfgLocalAddEntryToValueList(ListO *poValueList, const char *pstrStanzaFile, const char *pstrStanzaTitle,
                                     const char *pstrKeyword, const char *pstrEntry, BooleanT bUnique,
                                     BooleanT bNoCase, const char *pstrAltPath);
BooleanT CfgLocalRemoveEntryFromValueList(ListO *poValueList, const char *pstrStanzaFile,
                                          const char *pstrStanzaTitle, const char *pstrKeyword,
                                          const char *pstrEntry, BooleanT bNoCase, const char *pstrAltPath);
BooleanT CfgLocalAddValueToKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                               const char *pstrNewValue, const char *pstrAltPath);
BooleanT CfgLocalRemoveValueFromKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                                    const char *pstrValueToRemove, const char *pstrAltPath);
BooleanT CfgLocalRemoveKey(const char *pstrFileName, const char *pstrStanzaName, const char *pstrKeyName,
                           const char *pstrAltPath);

/* A new path <home>/config/<file>. */
char *CfgLocalBuildPath(const char *pstrFileName);
/* TRUE when the file (a full path) holds the key "value" in stanza [Title:Keyword]. */
BooleanT CfgLocalGotCategory(const char *pstrFile, const char *pstrTitle, const char *pstrKeyword);
/* StnzAddKeyToFile on the full path with category pstrStanzaTitle and title pstrKeyword. */
BooleanT CfgLocalAddKey(const char *pstrConfigFileName, const char *pstrStanzaTitle, const char *pstrKeyword,
                        StnzKeyT **pptKey, BooleanT bReplace);

/* ---- Utilities ---------------------------------------------------------------- */

/* <home>/<alternative path>/<file>, or <home>/config/<file> without one; NULL for a NULL file. */
char *CfgUtilBuildPath(const char *pstrStanzaFile, const char *pstrAltPath);
/*
 * The remote decision: TRUE, with copies of both names, when the task
 * context holds remote details with a client and a server name and the
 * map file of the configuration file exists.
 */
BooleanT CfgUtilDoRemote(char **ppstrClientName, char **ppstrServerName, const char *pstrConfigFile,
                         const char *pstrAltMapFilePath);
BooleanT CfgUtilDoRemoteFromProcContext(char **ppstrClientName, char **ppstrServerName);
/* The map file <home>/config/map/<file>.map (or <alternative path>/<file>.map) exists. */
BooleanT CfgUtilDoRemoteFromMapFile(const char *pstrConfigFileName, const char *pstrAlternativeMapFilePath);
BooleanT CfgUtilMapFileExists(const char *pstrCfgFileName, const char *pstrAltPath);
BooleanT CfgUtilGetKeyFromList(ListO oStanzaList, const char *pstrStanzaTitle, const char *pstrKeyword,
                               StnzKeyT **ppKey);
BooleanT CfgUtilGetBooleanFromList(BooleanT *pbValue, ListO oStanzaList, const char *pstrStanzaTitle,
                                   const char *pstrKeyword, BooleanT bDefault);
BooleanT CfgUtilGetIntegerFromList(long *plValue, ListO oStanzaList, const char *pstrStanzaTitle,
                                   const char *pstrKeyword, long lDefault);
BooleanT CfgUtilGetInt64FromList(int64 *pllValue, ListO oStanzaList, const char *pstrStanzaTitle,
                                 const char *pstrKeyword, int64 llDefault);
BooleanT CfgUtilGetValueListFromList(ListO *poValueList, ListO oStanzaList, const char *pstrStanzaTitle,
                                     const char *pstrKeyword);
BooleanT CfgUtilParseValueList(ListO *poReturnList, ListO oValueList);

/* ---- Start-up ------------------------------------------------------------------- */

/*
 * Installs the settings readers of the modules that start before this one
 * (crash switch, machine name, temporary directory, date order); the
 * stanza-file module's process-wide initialiser calls it.
 */
void CfgInstallSettingReaders();

#endif
