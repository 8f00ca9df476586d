/*
 * stnz.h - stanzas in memory: the stanza record (a title, an optional
 * category and an ordered list of keys), the key record (a keyword and an
 * ordered list of string values), their creation, copying, release and
 * editing, typed reading and writing of a key's first value, and stanza
 * lists (a LIST of OBJ_STANZA objects holding a whole configuration file).
 *
 * The text form of stanzas on disk is not handled here.
 *
 * Records and ownership:
 *   - A stanza is one block from the default pool holding its key pointer
 *     slots; a key is one block holding its value pointer slots.  Adding a
 *     key or a value may move the record to a larger block, so every
 *     operation that adds takes the address of the caller's pointer and
 *     updates it; other pointers to the old record are no longer valid.
 *   - A stanza owns its category, title and keys; a key owns its keyword
 *     and values.  A key inside a stanza belongs to the stanza: lookups lend
 *     it and the caller must not release it.
 *   - Keywords, categories and titles compare ignoring the case of the
 *     ASCII letters (a NULL name equals an empty one); values compare
 *     exactly.  Values are counted from 1.
 *
 * A stanza list owns its OBJ_STANZA objects and each object its stanza.
 * Several stanzas of the same category and title may be in a list; lookups
 * take the first.  Stanzas and lists are not locked.
 */
#ifndef KT_CORE_STNZ_H
#define KT_CORE_STNZ_H

#include "list.h"
#include "objbase.h"
#include "objwrap.h"

/*
 * Capacities asked at creation are bounded, and no stanza or key grows
 * beyond them, so that a count from outside cannot ask for gigabytes.
 */
#define STNZ_MAX_KEY_COUNT 1000000L
#define STNZ_MAX_VALUE_COUNT 1000000L

/* Key growth: a full key gets this many more value slots. */
#define STNZ_VALUE_GROWTH 4L

typedef struct StnzKeyS {
    char *pstrKeyword;
    long lValueCount;    /* values in use */
    long lMaxValueCount; /* value slots allocated */
    char *apstrValues[]; /* lMaxValueCount slots; a value may be NULL */
} StnzKeyT;

struct StnzS {
    char *pstrCatagory; /* NULL when the stanza has no category */
    char *pstrTitle;
    long lKeyCount;     /* keys in use */
    long lMaxKeyCount;  /* key slots allocated */
    StnzKeyT *apKeys[]; /* lMaxKeyCount slots, in file order */
};

/* Called for each key with the address of its slot; FALSE stops the walk. */
typedef BooleanT (*StnzCallbackFnT)(void *pCookie, StnzKeyT **ppKey);
/* Called for each stanza of a list (the list's own stanza); FALSE stops the walk. */
typedef BooleanT (*StnzListCallbackFnT)(void *pvContext, StnzT *ptStanza);

/* ---- Stanzas and keys ---------------------------------------------------- */

BooleanT StnzCreate(StnzT **ppStanza, const char *pstrCatagory, const char *pstrTitle, long lKeyCount);
BooleanT StnzCreateKey(StnzKeyT **ppKey, const char *pstrKeyword, long lValueCount);
BooleanT StnzRelease(StnzT **ppStanza);
BooleanT StnzReleaseKey(StnzKeyT **ppKey);
BooleanT StnzCopy(StnzT **ppNewStanza, StnzT *pStanza);
BooleanT StnzKeyCopy(StnzKeyT **pptNewKey, StnzKeyT *ptKey);

/* The lIndex-th value (from 1), the key's own text; NULL outside 1 to the count. */
char *StnzKeyValue(StnzKeyT *pKey, long lIndex);
/* The number of values; -1 for a NULL key. */
long StnzKeyValueCount(StnzKeyT *pKey);
/* Lends the first key of the keyword (ppKey may be NULL). */
BooleanT StnzGetKey(StnzKeyT **ppKey, StnzT *pStanza, const char *pstrKeyword);
/*
 * Calls the callback for each key in order, stopping after the first FALSE,
 * and returns the last result (TRUE when there are no keys).  The callback
 * may change the key through its slot (add values, replace it); a key it
 * releases (the slot left NULL) is taken out of the stanza.  It must not add
 * keys to or remove other keys from the stanza.
 */
BooleanT StnzWalk(StnzT *pStanza, StnzCallbackFnT pfnCallback, void *pCookie);

BooleanT StnzAddKeyToStanza(StnzT **ppStanza, StnzKeyT **ppKey);
BooleanT StnzReplaceKeyInStanza(StnzT **ppStanza, StnzKeyT **ppKey);
BooleanT StnzDeleteKeywordFromStanza(StnzT *pStanza, const char *pstrKeyword, BooleanT bAll);
BooleanT StnzRemoveKeyFromStanza(StnzT *pStanza, StnzKeyT *pKey);
BooleanT StnzAddValueToKey(StnzKeyT **ppKey, const char *pstrValue);
BooleanT StnzDeleteValueFromKey(StnzKeyT *pKey, const char *pstrValue, BooleanT bAll);
BooleanT StnzRemoveValueFromKey(StnzKeyT *pKey, long lIndex);

/* ---- Typed access (the key's first value) -------------------------------- */

BooleanT StnzGetInteger(StnzT *pStanza, const char *pstrKeyword, long lDefault, long *plValue);
BooleanT StnzGetInt64(StnzT *pStanza, const char *pstrKeyword, int64 tDefault, int64 *ptValue);
BooleanT StnzGetBoolean(StnzT *pStanza, const char *pstrKeyword, BooleanT bDefault, BooleanT *pValue);
/* A new copy (freed with MemFree), or NULL. */
BooleanT StnzGetString(StnzT *pStanza, const char *pstrKeyword, const char *pstrDefault, char **ppstrValue);
/* A new LIST of OBJ_STRING, one object per value. */
BooleanT StnzKeyGetValueList(StnzKeyT *ptKey, ListO *poValueList);
BooleanT StnzGetValueList(StnzT *pStanza, const char *pstrKeyword, ListO *poValueList);

BooleanT StnzCreateKeyFromInteger(StnzKeyT **ppKey, const char *pstrKeyword, long lValue);
BooleanT StnzCreateKeyFromInt64(StnzKeyT **ppKey, const char *pstrKeyword, int64 llValue);
BooleanT StnzCreateKeyFromBoolean(StnzKeyT **ppKey, const char *pstrKeyword, BooleanT bValue);
BooleanT StnzCreateKeyFromString(StnzKeyT **ppKey, const char *pstrKeyword, const char *pstrValue);
BooleanT StnzCreateKeyFromValueList(StnzKeyT **ppKey, const char *pstrKeyword, ListO oValueList);

BooleanT StnzSetKeywordFromInteger(StnzT **pptStanza, const char *pstrKeyword, long lValue, BooleanT bReplace);
BooleanT StnzSetKeywordFromBoolean(StnzT **pptStanza, const char *pstrKeyword, BooleanT bValue, BooleanT bReplace);
BooleanT StnzSetKeywordFromString(StnzT **pptStanza, const char *pstrKeyword, const char *pstrValue,
                                  BooleanT bReplace);
BooleanT StnzSetKeywordFromValueList(StnzT **pptStanza, const char *pstrKeyword, ListO oValueList,
                                     BooleanT bReplace);

/* ---- Stanza lists -------------------------------------------------------- */

/* A new reference to the first matching OBJ_STANZA (poStanza may be NULL). */
BooleanT StnzListFindStanzaObject(ObjStanzaO *poStanza, ListO oStanzaList, const char *pstrCatagory,
                                  const char *pstrTitle);
/* Lends the first matching stanza (pptStanza may be NULL). */
BooleanT StnzListFindStanza(StnzT **pptStanza, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle);
BooleanT StnzListRemoveStanza(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle);
/* Takes the stanza over and puts it last, in place of the first of its category and title. */
BooleanT StnzListReplaceStanza(ListO oStanzaList, const StnzT *ptStanza);
BooleanT StnzListGetKey(StnzKeyT **ppKey, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                        const char *pstrKeyword);

BooleanT StnzListGetInteger(long *plValue, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                            const char *pstrKeyword, long lDefault);
BooleanT StnzListGetInt64(int64 *ptValue, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                          const char *pstrKeyword, int64 tDefault);
BooleanT StnzListGetBoolean(BooleanT *pbValue, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                            const char *pstrKeyword, BooleanT bDefault);
BooleanT StnzListGetString(char **ppstrValue, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                           const char *pstrKeyword, const char *pstrDefault);
BooleanT StnzListGetValueList(ListO *poValueList, ListO oStanzaList, const char *pstrCatagory,
                              const char *pstrTitle, const char *pstrKeyword);

BooleanT StnzListAddKey(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle, StnzKeyT **pptKey);
BooleanT StnzListReplaceKey(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle, StnzKeyT **pptKey);
BooleanT StnzListDeleteKeywordFromStanza(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                         const char *pstrKeyword);

BooleanT StnzListSetKeywordFromInteger(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                       const char *pstrKeyword, long lValue, BooleanT bReplace);
BooleanT StnzListSetKeywordFromBoolean(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                       const char *pstrKeyword, BooleanT bValue, BooleanT bReplace);
BooleanT StnzListSetKeywordFromString(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                      const char *pstrKeyword, const char *pstrValue, BooleanT bReplace);
BooleanT StnzListSetKeywordFromValueList(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                         const char *pstrKeyword, ListO oValueList, BooleanT bReplace);

/* New lists (no item class) sharing the matching OBJ_STANZA objects, in order. */
BooleanT StnzListFilterByKeyword(ListO *poFilteredList, ListO oStanzaList, const char *pstrKeyword);
BooleanT StnzListFilterByBooleanKeyword(ListO *poFilteredList, ListO oStanzaList, const char *pstrKeyword,
                                        BooleanT bValue, BooleanT bDefault);

/*
 * Calls the callback for each stanza in order; FALSE when the list is not a
 * LIST, holds an item other than an OBJ_STANZA, or the callback returns
 * FALSE.  The callback may remove the stanza it is given from the list, but
 * no other.
 */
BooleanT StnzListWalk(ListO oStnzList, StnzListCallbackFnT pfnCallback, void *pvContext);

/* ---- Module hooks -------------------------------------------------------- */

struct QuillboxContextS;
/* Installs the object model's stanza release and copy hooks. */
BooleanT StnzFileInitialize();
BooleanT StnzFileInitializeThread(struct QuillboxContextS *ptQbContext);
void StnzFileReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
