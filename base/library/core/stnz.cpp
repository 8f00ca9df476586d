/*
 * stnz.cpp - stanzas and keys in memory, typed access to a key's first
 * value, and stanza lists (a LIST of OBJ_STANZA objects).
 *
 * Owns the stanza and key records (one pool block each, slots included)
 * and the process-wide start-up of the stanza module, which installs the
 * object model's stanza release and copy hooks so that z and v fields free
 * and copy their stanzas, builds the stanza-file template and installs the
 * settings readers of earlier modules.  Reading and writing stanza files is
 * not here.
 *
 * Record growth: a full stanza grows by one key slot, a full key by four
 * value slots; the record moves to a new block and the caller's pointer is
 * updated.  Neither grows beyond the STNZ_MAX_* bounds.
 */
#include "stnz.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cfg.h"
#include "context.h"
#include "list.h"
#include "mem.h"
#include "objwrap.h"
#include "stnzfile.h"
#include "strbase.h"
#include "trace.h"

// Keeps keyword data as a tree: a stanza points to its keys, a key to its values, and each level
// owns the one below. A stanza or key function that takes a pointer to the caller's pointer may
// move the record, take it over or release it. A key handed over successfully leaves the caller's
// pointer NULL, and the set functions rely on that to know whether a release is still due. The
// list functions look up a wrapped stanza by category and title and then use the same
// single-stanza code. StnzFileInitialize has to run before stanza objects are released or copied,
// because it installs the hooks for both.
KT_TRACE_MODULE("STANZA  ")

namespace {

/* Text for a trace argument that may be NULL. */
const char *Show(const char *pstr)
{
    return pstr != nullptr ? pstr : "(null)";
}

// The %p conversion in a trace call needs a void pointer, which a function pointer does not
// convert to implicitly. The casts go through one plain function pointer type first, so any
// callback type can be passed.
template <class FnT> void *Fn(FnT fn)
{
    return reinterpret_cast<void *>(reinterpret_cast<void (*)()>(fn));
}

/* Names compare ignoring ASCII case; NULL equals "". */
bool NameEquals(const char *pstrA, const char *pstrB)
{
    return StrCompareNoCase(pstrA, pstrB) == 0;
}

// False for both NULL and "". List operations use it to insist on a title and a keyword; a
// category is not held to this and may be NULL or empty.
bool Named(const char *pstr)
{
    return pstr != nullptr && pstr[0] != '\0';
}

/* ---- Record blocks ---------------------------------------------------- */

long StanzaBytes(long lSlots)
{
    return static_cast<long>(offsetof(StnzS, apKeys) + static_cast<size_t>(lSlots) * sizeof(StnzKeyT *));
}

long KeyBytes(long lSlots)
{
    return static_cast<long>(offsetof(StnzKeyS, apstrValues) + static_cast<size_t>(lSlots) * sizeof(char *));
}

// The zero fill is what makes a half-built stanza releasable: counts start at 0 and both texts at
// NULL, so StnzRelease can run on it at any point of the construction.
StnzT *NewStanzaBlock(long lSlots)
{
    auto *p = static_cast<StnzT *>(MemAllocateFromPool(StanzaBytes(lSlots), MemGetDefaultPoolId()));
    if (p != nullptr) {
        memset(static_cast<void *>(p), 0, static_cast<size_t>(StanzaBytes(lSlots)));
        p->lMaxKeyCount = lSlots;
    }
    return p;
}

// Same contract as NewStanzaBlock: zeroed counts, keyword and slots, with only the capacity set.
// The caller fills in the rest and passes a slot count that is already range-checked.
StnzKeyT *NewKeyBlock(long lSlots)
{
    auto *p = static_cast<StnzKeyT *>(MemAllocateFromPool(KeyBytes(lSlots), MemGetDefaultPoolId()));
    if (p != nullptr) {
        memset(static_cast<void *>(p), 0, static_cast<size_t>(KeyBytes(lSlots)));
        p->lMaxValueCount = lSlots;
    }
    return p;
}

/* A copy of a text from the default pool; NULL stays NULL.  False when the copy failed. */
bool CopyText(char **ppstrCopy, const char *pstrSource)
{
    *ppstrCopy = StrDuplicateIntoPool(pstrSource, MemGetDefaultPoolId());
    return pstrSource == nullptr || *ppstrCopy != nullptr;
}

void FreeText(char *pstr)
{
    if (pstr != nullptr) {
        MemFree(pstr);
    }
}

/* A stanza with its own copies of the names; lSlots already checked. */
StnzT *NewStanza(const char *pstrCatagory, const char *pstrTitle, long lSlots)
{
    StnzT *p = NewStanzaBlock(lSlots);
    if (p == nullptr) {
        return nullptr;
    }
    if (!CopyText(&p->pstrCatagory, pstrCatagory) || !CopyText(&p->pstrTitle, pstrTitle)) {
        // The second copy may fail after the first succeeded. StnzRelease frees whichever text is
        // there and skips the one that is still NULL.
        StnzRelease(&p);
        return nullptr;
    }
    return p;
}

/* A key with its own copy of the keyword (NULL allowed here); lSlots already checked. */
StnzKeyT *NewKey(const char *pstrKeyword, long lSlots)
{
    StnzKeyT *p = NewKeyBlock(lSlots);
    if (p == nullptr) {
        return nullptr;
    }
    if (!CopyText(&p->pstrKeyword, pstrKeyword)) {
        StnzReleaseKey(&p);
        return nullptr;
    }
    return p;
}

/* Moves the stanza to a block with lMore more key slots. */
bool GrowStanza(StnzT **ppStanza, long lMore)
{
    StnzT *pOld = *ppStanza;
    long lNewMax = pOld->lMaxKeyCount + lMore;
    // The bound applies to the capacity after growth. Exactly STNZ_MAX_KEY_COUNT slots are still
    // allowed; one more is refused.
    if (lNewMax > STNZ_MAX_KEY_COUNT) {
        TraceMessageInline(1, 1, eTraceLevelAlways, "Stanza '%s' cannot hold more than %ld keys",
                           Show(pOld->pstrTitle), STNZ_MAX_KEY_COUNT);
        return false;
    }
    StnzT *pNew = NewStanzaBlock(lNewMax);
    if (pNew == nullptr) {
        return false;
    }
    pNew->pstrCatagory = pOld->pstrCatagory;
    pNew->pstrTitle = pOld->pstrTitle;
    pNew->lKeyCount = pOld->lKeyCount;
    memcpy(static_cast<void *>(pNew->apKeys), pOld->apKeys, static_cast<size_t>(pOld->lKeyCount) * sizeof(StnzKeyT *));
    // Only the block is freed. Names and keys were handed to the new block as pointers, so
    // StnzRelease here would free what the new stanza now uses.
    MemFree(pOld);
    *ppStanza = pNew;
    return true;
}

/* Moves the key to a block with more value slots (four, within the bound). */
bool GrowKey(StnzKeyT **ppKey)
{
    StnzKeyT *pOld = *ppKey;
    if (pOld->lMaxValueCount >= STNZ_MAX_VALUE_COUNT) {
        TraceMessageInline(2, 1, eTraceLevelAlways, "Key '%s' cannot hold more than %ld values",
                           Show(pOld->pstrKeyword), STNZ_MAX_VALUE_COUNT);
        return false;
    }
    long lNewMax = pOld->lMaxValueCount + STNZ_VALUE_GROWTH;
    // The last step is cut to the bound instead of refused. A key with one slot goes to 5, then 9;
    // a key two slots below the bound gains just those two.
    if (lNewMax > STNZ_MAX_VALUE_COUNT) {
        lNewMax = STNZ_MAX_VALUE_COUNT;
    }
    StnzKeyT *pNew = NewKeyBlock(lNewMax);
    if (pNew == nullptr) {
        return false;
    }
    pNew->pstrKeyword = pOld->pstrKeyword;
    pNew->lValueCount = pOld->lValueCount;
    memcpy(static_cast<void *>(pNew->apstrValues), pOld->apstrValues,
           static_cast<size_t>(pOld->lValueCount) * sizeof(char *));
    // The keyword and value texts now belong to the new block, so only the old record itself is
    // released.
    MemFree(pOld);
    *ppKey = pNew;
    return true;
}

/* Takes slot lIndex out of the stanza; later keys move down. */
void RemoveKeySlot(StnzT *pStanza, long lIndex)
{
    for (long i = lIndex + 1; i < pStanza->lKeyCount; ++i) {
        pStanza->apKeys[i - 1] = pStanza->apKeys[i];
    }
    pStanza->lKeyCount--;
    pStanza->apKeys[pStanza->lKeyCount] = nullptr;
}

// Linear search in slot order, so with duplicate keywords the earliest key wins. A NULL stanza
// simply finds nothing, which lets the list getters pass on the result of a failed stanza lookup
// unchecked. The key is lent, not copied.
StnzKeyT *FindKey(StnzT *pStanza, const char *pstrKeyword)
{
    if (pStanza == nullptr) {
        return nullptr;
    }
    for (long i = 0; i < pStanza->lKeyCount; ++i) {
        StnzKeyT *pKey = pStanza->apKeys[i];
        if (pKey != nullptr && NameEquals(pKey->pstrKeyword, pstrKeyword)) {
            return pKey;
        }
    }
    return nullptr;
}

/* The first value of the keyword's first key; bFound tells whether the key is there. */
const char *FirstValue(StnzT *pStanza, const char *pstrKeyword, bool &bFound)
{
    StnzKeyT *pKey = FindKey(pStanza, pstrKeyword);
    bFound = pKey != nullptr;
    return bFound ? StnzKeyValue(pKey, 1) : nullptr;
}

/* ---- Lists ------------------------------------------------------------ */

bool IsList(const void *oList)
{
    return oList != nullptr && ObjCheckTypeInternal(oList, LIST_MAGIC);
}

bool IsStanzaObject(const void *oItem)
{
    return oItem != nullptr && ObjCheckTypeInternal(oItem, OBJ_STANZA_MAGIC);
}

/* A list that may hold OBJ_STANZA items. */
bool TakesStanzas(ListO oList)
{
    if (oList->lItemMagic == 0 || oList->lItemMagic == static_cast<uint32_t>(OBJ_STANZA_MAGIC)) {
        return true;
    }
    TraceMessageInline(3, 1, eTraceLevelAlways, "List %p holds %s items, not stanzas", static_cast<void *>(oList),
                       Show(ObjNameFromMagic(static_cast<long>(oList->lItemMagic))));
    return false;
}

/* The first OBJ_STANZA node whose stanza has that category and title. */
ListNodeO FindStanzaNode(ListO oList, const char *pstrCatagory, const char *pstrTitle)
{
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (!IsStanzaObject(oNode->oData)) {
            continue;
        }
        StnzT *pStanza = ObjGetStanza(oNode->oData);
        if (pStanza != nullptr && NameEquals(pStanza->pstrCatagory, pstrCatagory) &&
            NameEquals(pStanza->pstrTitle, pstrTitle)) {
            return oNode;
        }
    }
    return nullptr;
}

/* The stanza [category:title] of a valid list, or NULL. */
StnzT *FindListStanza(ListO oList, const char *pstrCatagory, const char *pstrTitle)
{
    ListNodeO oNode = FindStanzaNode(oList, pstrCatagory, pstrTitle);
    return oNode != nullptr ? ObjGetStanza(oNode->oData) : nullptr;
}

/* The arguments every list operation checks. */
bool ValidListArgs(ListO oList, const char *pstrTitle)
{
    return IsList(oList) && Named(pstrTitle);
}

/*
 * Puts the key into stanza [category:title], through fnPut (add or replace),
 * or into a new stanza appended to the list.  The caller keeps the key when
 * the result is FALSE.
 */
BooleanT ListPutKey(ListO oList, const char *pstrCatagory, const char *pstrTitle, StnzKeyT **pptKey,
                    BooleanT (*fnPut)(StnzT **, StnzKeyT **))
{
    if (!ValidListArgs(oList, pstrTitle) || pptKey == nullptr || *pptKey == nullptr) {
        return FALSE;
    }
    ListNodeO oNode = FindStanzaNode(oList, pstrCatagory, pstrTitle);
    if (oNode != nullptr) {
        // The address of the object's own stanza pointer is passed, because adding a key may move
        // the stanza to a larger block. With a plain copy of the pointer the object would keep the
        // freed block.
        return fnPut(ObjGetStanzaPointer(oNode->oData), pptKey);
    }
    // The item type matters only now that a new stanza has to be appended; a stanza already in the
    // list was proof enough above.
    if (!TakesStanzas(oList)) {
        return FALSE;
    }
    StnzT *pStanza = NewStanza(pstrCatagory, pstrTitle, 1);
    if (pStanza == nullptr) {
        return FALSE;
    }
    // The add below sets *pptKey to NULL, so the key is remembered here to be able to take it out
    // again and hand it back if the append fails. The new stanza has one free slot, so this add
    // needs no growth.
    StnzKeyT *pKey = *pptKey;
    if (!StnzAddKeyToStanza(&pStanza, pptKey)) {
        StnzRelease(&pStanza);
        return FALSE;
    }
    ObjStanzaO oStanza = ObjStanzaNew(pStanza);
    // A successful push takes over this function's reference to the object, so nothing is released
    // on this path. From here on the list holds the object, the object the stanza, and the stanza
    // the key.
    if (oStanza != nullptr && ListPushLastItem(oList, &oStanza)) {
        return TRUE;
    }
    /* Not appended: hand the key back and drop the new stanza. */
    StnzRemoveKeyFromStanza(pStanza, pKey);
    *pptKey = pKey;
    // Once the object exists it owns the stanza, so releasing the object is enough and a
    // StnzRelease as well would free it twice. The key was taken out before this point, otherwise
    // it would be freed together with the stanza.
    if (oStanza != nullptr) {
        ObjRelease(oStanza);
    } else {
        StnzRelease(&pStanza);
    }
    return FALSE;
}

/* Builds a key, puts it into the stanza list and frees it when it was not taken. */
template <class MakeFnT>
BooleanT ListSetKeyword(ListO oList, const char *pstrCatagory, const char *pstrTitle, const char *pstrKeyword,
                        BooleanT bReplace, MakeFnT fnMake)
{
    if (!ValidListArgs(oList, pstrTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    StnzKeyT *pKey = nullptr;
    if (!fnMake(&pKey)) {
        return FALSE;
    }
    BooleanT bResult = bReplace ? StnzListReplaceKey(oList, pstrCatagory, pstrTitle, &pKey)
                                : StnzListAddKey(oList, pstrCatagory, pstrTitle, &pKey);
    // When the key was taken, pKey is NULL by now and this call does nothing; when it was not, the
    // key is freed here. That is why the result needs no test first.
    StnzReleaseKey(&pKey);
    return bResult;
}

/* Builds a key, puts it into the stanza and frees it when it was not taken. */
template <class MakeFnT>
BooleanT SetKeyword(StnzT **pptStanza, const char *pstrKeyword, BooleanT bReplace, MakeFnT fnMake)
{
    if (pptStanza == nullptr || *pptStanza == nullptr || pstrKeyword == nullptr) {
        return FALSE;
    }
    StnzKeyT *pKey = nullptr;
    if (!fnMake(&pKey)) {
        return FALSE;
    }
    BooleanT bResult = bReplace ? StnzReplaceKeyInStanza(pptStanza, &pKey) : StnzAddKeyToStanza(pptStanza, &pKey);
    StnzReleaseKey(&pKey);
    return bResult;
}

/* A new key of one value (a copy of the text, NULL allowed). */
BooleanT KeyOfOneValue(StnzKeyT **ppKey, const char *pstrKeyword, const char *pstrValue)
{
    if (ppKey == nullptr || !Named(pstrKeyword)) {
        return FALSE;
    }
    StnzKeyT *pKey = NewKey(pstrKeyword, 1);
    if (pKey == nullptr) {
        return FALSE;
    }
    if (!StnzAddValueToKey(&pKey, pstrValue)) {
        StnzReleaseKey(&pKey);
        return FALSE;
    }
    *ppKey = pKey;
    return TRUE;
}

/* Shares the OBJ_STANZA objects whose stanza passes fnKeep; fails on any other item. */
template <class KeepFnT> BooleanT FilterList(ListO *poFilteredList, ListO oList, const char *pstrKeyword, KeepFnT fnKeep)
{
    if (poFilteredList == nullptr || !IsList(oList) || !Named(pstrKeyword)) {
        return FALSE;
    }
    ListO oFiltered = ListNewFromPool(0, MemGetDefaultPoolId());
    if (oFiltered == nullptr) {
        return FALSE;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (!IsStanzaObject(oNode->oData)) {
            TraceMessageInline(4, 1, eTraceLevelLibNormal, "Stanza list %p holds a %s: filter fails",
                               static_cast<void *>(oList), Show(ObjNameFromObject(oNode->oData)));
            ObjRelease(oFiltered);
            return FALSE;
        }
        if (fnKeep(ObjGetStanza(oNode->oData)) && !ListAddLastItem(oFiltered, oNode->oData)) {
            ObjRelease(oFiltered);
            return FALSE;
        }
    }
    *poFilteredList = oFiltered;
    return TRUE;
}

} // namespace

/* ===================================================== stanzas and keys */

BooleanT StnzCreate(StnzT **ppStanza, const char *pstrCatagory, const char *pstrTitle, long lKeyCount)
{
    if (ppStanza == nullptr || lKeyCount < 0) {
        return FALSE;
    }
    if (lKeyCount > STNZ_MAX_KEY_COUNT) {
        TraceMessageInline(5, 1, eTraceLevelAlways, "StnzCreate(%p, '%s', '%s', %ld) - too many keys",
                           static_cast<void *>(ppStanza), Show(pstrCatagory), Show(pstrTitle), lKeyCount);
        return FALSE;
    }
    StnzT *pStanza = NewStanza(pstrCatagory, pstrTitle, lKeyCount == 0 ? 1 : lKeyCount);
    if (pStanza == nullptr) {
        return FALSE;
    }
    *ppStanza = pStanza;
    return TRUE;
}

// The keyword must not be NULL but may be empty, unlike in the StnzCreateKeyFrom functions. As
// with StnzCreate, the count reserves slots without adding values, so a key created for 5 values
// reports 0 until StnzAddValueToKey is called.
BooleanT StnzCreateKey(StnzKeyT **ppKey, const char *pstrKeyword, long lValueCount)
{
    if (ppKey == nullptr || pstrKeyword == nullptr || lValueCount < 0) {
        return FALSE;
    }
    if (lValueCount > STNZ_MAX_VALUE_COUNT) {
        TraceMessageInline(6, 1, eTraceLevelAlways, "StnzCreateKey(%p, '%s', %ld) - too many values",
                           static_cast<void *>(ppKey), pstrKeyword, lValueCount);
        return FALSE;
    }
    StnzKeyT *pKey = NewKey(pstrKeyword, lValueCount == 0 ? 1 : lValueCount);
    if (pKey == nullptr) {
        return FALSE;
    }
    *ppKey = pKey;
    return TRUE;
}

// Frees the values, the keyword and the record, then clears the caller's pointer. The clearing
// matters to StnzWalk, which recognises a key released by its callback from the NULL left in the
// slot. A NULL key gives FALSE and has no effect, so the call may be made without a test.
BooleanT StnzReleaseKey(StnzKeyT **ppKey)
{
    if (ppKey == nullptr || *ppKey == nullptr) {
        return FALSE;
    }
    StnzKeyT *pKey = *ppKey;
    for (long i = pKey->lValueCount - 1; i >= 0; --i) {
        FreeText(pKey->apstrValues[i]);
    }
    FreeText(pKey->pstrKeyword);
    MemFree(pKey);
    *ppKey = nullptr;
    return TRUE;
}

// Releases the keys along with the stanza, so a key that has to survive must first be taken out
// with StnzRemoveKeyFromStanza. Also installed as the release hook of stanza objects, which makes
// it the end of every stanza that a list object owns.
BooleanT StnzRelease(StnzT **ppStanza)
{
    if (ppStanza == nullptr || *ppStanza == nullptr) {
        return FALSE;
    }
    StnzT *pStanza = *ppStanza;
    for (long i = pStanza->lKeyCount - 1; i >= 0; --i) {
        StnzReleaseKey(&pStanza->apKeys[i]);
    }
    FreeText(pStanza->pstrTitle);
    FreeText(pStanza->pstrCatagory);
    MemFree(pStanza);
    *ppStanza = nullptr;
    return TRUE;
}

// A deep copy with the same capacity as the source, including slots not yet in use, so that the
// copy can take as many more values before it has to grow.
BooleanT StnzKeyCopy(StnzKeyT **pptNewKey, StnzKeyT *ptKey)
{
    if (pptNewKey == nullptr || ptKey == nullptr) {
        return FALSE;
    }
    StnzKeyT *pCopy = NewKey(ptKey->pstrKeyword, ptKey->lMaxValueCount);
    if (pCopy == nullptr) {
        return FALSE;
    }
    for (long i = 0; i < ptKey->lValueCount; ++i) {
        if (!CopyText(&pCopy->apstrValues[i], ptKey->apstrValues[i])) {
            StnzReleaseKey(&pCopy);
            return FALSE;
        }
        // The count follows each copied value. If the next copy fails, StnzReleaseKey frees
        // exactly the texts made so far.
        pCopy->lValueCount = i + 1;
    }
    *pptNewKey = pCopy;
    return TRUE;
}

// Copies names, keys and values, so the two stanzas share nothing and can be changed or released
// separately. Key order and capacity are kept. It also serves as the copy hook of stanza objects.
BooleanT StnzCopy(StnzT **ppNewStanza, StnzT *pStanza)
{
    if (ppNewStanza == nullptr || pStanza == nullptr) {
        return FALSE;
    }
    StnzT *pCopy = NewStanza(pStanza->pstrCatagory, pStanza->pstrTitle, pStanza->lMaxKeyCount);
    if (pCopy == nullptr) {
        return FALSE;
    }
    for (long i = 0; i < pStanza->lKeyCount; ++i) {
        if (!StnzKeyCopy(&pCopy->apKeys[i], pStanza->apKeys[i])) {
            StnzRelease(&pCopy);
            return FALSE;
        }
        // Raised only after the key is in its slot, so a failure part way leaves a consistent
        // stanza for StnzRelease.
        pCopy->lKeyCount = i + 1;
    }
    *ppNewStanza = pCopy;
    return TRUE;
}

// lIndex counts from 1: index 1 reads slot 0, and 0 or anything above the value count gives NULL.
// NULL is also the answer for a stored NULL value; StnzKeyValueCount tells the two apart. The text
// is lent and goes away with the key.
char *StnzKeyValue(StnzKeyT *pKey, long lIndex)
{
    if (pKey == nullptr || lIndex < 1 || lIndex > pKey->lValueCount) {
        return nullptr;
    }
    return pKey->apstrValues[lIndex - 1];
}

// -1 means there is no key, as distinct from 0 for a key without values.
long StnzKeyValueCount(StnzKeyT *pKey)
{
    return pKey != nullptr ? pKey->lValueCount : -1;
}

// ppKey may be NULL to ask only whether the keyword exists. Otherwise it is set in both cases, to
// NULL when nothing is found. The key stays in the stanza and must not be released through this
// pointer, since the slot would still refer to it.
BooleanT StnzGetKey(StnzKeyT **ppKey, StnzT *pStanza, const char *pstrKeyword)
{
    StnzKeyT *pKey = FindKey(pStanza, pstrKeyword);
    if (ppKey != nullptr) {
        *ppKey = pKey;
    }
    return pKey != nullptr ? TRUE : FALSE;
}

// The callback gets the address of the slot, so it can grow the key or release it in place. It
// must not add keys to a full stanza: the stanza would move and this loop would go on with the old
// block. FALSE from the callback ends the walk and becomes the result; a stanza without keys gives
// TRUE.
BooleanT StnzWalk(StnzT *pStanza, StnzCallbackFnT pfnCallback, void *pCookie)
{
    BooleanT bResult = TRUE;
    if (pStanza == nullptr || pfnCallback == nullptr) {
        bResult = FALSE;
    } else {
        long i = 0;
        // The count is read again on each round because a released key shortens the stanza. After
        // a removal the index stays where it is, since the next key has moved into that slot. The
        // slot is closed before the callback's result is looked at, so stopping early leaves no
        // gap either.
        while (i < pStanza->lKeyCount) {
            bResult = pfnCallback(pCookie, &pStanza->apKeys[i]);
            if (pStanza->apKeys[i] == nullptr) {
                /* The callback released its key: the slot goes. */
                RemoveKeySlot(pStanza, i);
            } else {
                ++i;
            }
            if (!bResult) {
                break;
            }
        }
    }
    TraceMessageInline(7, 0, eTraceLevelLibVerbose, "%s = StnzWalk(%p, %p, %p)", TraceBoolText(bResult),
                       static_cast<void *>(pStanza), Fn(pfnCallback), pCookie);
    return bResult;
}

// The key itself moves in, without a copy, and *ppKey becomes NULL. On FALSE the caller still owns
// it. Keywords are not compared, so this can create a second key with the same keyword; FindKey
// then keeps returning the earlier one.
BooleanT StnzAddKeyToStanza(StnzT **ppStanza, StnzKeyT **ppKey)
{
    if (ppStanza == nullptr || *ppStanza == nullptr || ppKey == nullptr || *ppKey == nullptr) {
        return FALSE;
    }
    if ((*ppStanza)->lKeyCount >= (*ppStanza)->lMaxKeyCount && !GrowStanza(ppStanza, 1)) {
        return FALSE;
    }
    StnzT *pStanza = *ppStanza;
    pStanza->apKeys[pStanza->lKeyCount++] = *ppKey;
    *ppKey = nullptr;
    return TRUE;
}

// Frees all keys with the same keyword and puts the new one at the end, not in the old place. From
// A, B, A, C, replacing A gives B, C, A.
BooleanT StnzReplaceKeyInStanza(StnzT **ppStanza, StnzKeyT **ppKey)
{
    if (ppStanza == nullptr || *ppStanza == nullptr || ppKey == nullptr || *ppKey == nullptr) {
        return FALSE;
    }
    StnzT *pStanza = *ppStanza;
    StnzKeyT *pNewKey = *ppKey;
    /*
     * One pass keeps the other keys in order.  The new key itself, should
     * it already sit in the stanza, is only taken out of its slot (it is
     * appended again below), never freed.
     */
    long lKept = 0;
    for (long i = 0; i < pStanza->lKeyCount; ++i) {
        StnzKeyT *pKey = pStanza->apKeys[i];
        if (pKey == pNewKey) {
            continue;
        }
        if (pKey != nullptr && NameEquals(pKey->pstrKeyword, pNewKey->pstrKeyword)) {
            StnzReleaseKey(&pKey);
            continue;
        }
        pStanza->apKeys[lKept++] = pKey;
    }
    for (long i = lKept; i < pStanza->lKeyCount; ++i) {
        pStanza->apKeys[i] = nullptr;
    }
    pStanza->lKeyCount = lKept;
    // This can fail only when no key was taken out above and the full stanza cannot grow. Any
    // removal has left a free slot, so old keys are never lost without the new one going in.
    return StnzAddKeyToStanza(ppStanza, ppKey);
}

// With bAll false only the first match goes. Deleting A from A, B, A then leaves B, A; with bAll
// true it leaves B. The matching keys are freed, so pointers obtained earlier from StnzGetKey for
// them become stale. The result tells whether anything was deleted.
BooleanT StnzDeleteKeywordFromStanza(StnzT *pStanza, const char *pstrKeyword, BooleanT bAll)
{
    if (pStanza == nullptr) {
        return FALSE;
    }
    bool bRemoved = false;
    long lKept = 0;
    for (long i = 0; i < pStanza->lKeyCount; ++i) {
        StnzKeyT *pKey = pStanza->apKeys[i];
        if ((bAll || !bRemoved) && pKey != nullptr && NameEquals(pKey->pstrKeyword, pstrKeyword)) {
            StnzReleaseKey(&pKey);
            bRemoved = true;
            continue;
        }
        pStanza->apKeys[lKept++] = pKey;
    }
    for (long i = lKept; i < pStanza->lKeyCount; ++i) {
        pStanza->apKeys[i] = nullptr;
    }
    pStanza->lKeyCount = lKept;
    return bRemoved ? TRUE : FALSE;
}

// Looks for this very key by address, not by keyword, and does not free it: on TRUE it belongs to
// the caller again. ListPutKey uses this to undo an add.
BooleanT StnzRemoveKeyFromStanza(StnzT *pStanza, StnzKeyT *pKey)
{
    if (pStanza == nullptr || pKey == nullptr) {
        return FALSE;
    }
    for (long i = 0; i < pStanza->lKeyCount; ++i) {
        if (pStanza->apKeys[i] == pKey) {
            RemoveKeySlot(pStanza, i);
            return TRUE;
        }
    }
    return FALSE;
}

// Stores a copy, so the caller keeps its own text. NULL is accepted and stored as a NULL value.
// *ppKey may change when the key grows.
BooleanT StnzAddValueToKey(StnzKeyT **ppKey, const char *pstrValue)
{
    if (ppKey == nullptr || *ppKey == nullptr) {
        return FALSE;
    }
    char *pstrCopy = nullptr;
    // Copying comes before growing, so a failed copy leaves the key as it was. If growing fails
    // instead, the copy has no owner yet and is freed here.
    if (!CopyText(&pstrCopy, pstrValue)) {
        return FALSE;
    }
    if ((*ppKey)->lValueCount >= (*ppKey)->lMaxValueCount && !GrowKey(ppKey)) {
        FreeText(pstrCopy);
        return FALSE;
    }
    StnzKeyT *pKey = *ppKey;
    pKey->apstrValues[pKey->lValueCount++] = pstrCopy;
    return TRUE;
}

// Values are matched with StrCompare and not with NameEquals, which is for names. The remaining
// values close up and keep their order, so their 1-based indexes may change. Deleting the last
// value leaves a key without values; the key itself is not removed.
BooleanT StnzDeleteValueFromKey(StnzKeyT *pKey, const char *pstrValue, BooleanT bAll)
{
    if (pKey == nullptr) {
        return FALSE;
    }
    bool bRemoved = false;
    long lKept = 0;
    for (long i = 0; i < pKey->lValueCount; ++i) {
        char *pstrOld = pKey->apstrValues[i];
        if ((bAll || !bRemoved) && StrCompare(pstrOld, pstrValue) == 0) {
            FreeText(pstrOld);
            bRemoved = true;
            continue;
        }
        pKey->apstrValues[lKept++] = pstrOld;
    }
    for (long i = lKept; i < pKey->lValueCount; ++i) {
        pKey->apstrValues[i] = nullptr;
    }
    pKey->lValueCount = lKept;
    return bRemoved ? TRUE : FALSE;
}

BooleanT StnzRemoveValueFromKey(StnzKeyT *pKey, long lIndex)
{
    if (pKey == nullptr || lIndex < 1 || lIndex > pKey->lValueCount) {
        return FALSE;
    }
    FreeText(pKey->apstrValues[lIndex - 1]);
    // lIndex counts from 1, so as a slot number it already points at the value after the freed
    // one. Removing value 2 of 3 frees slot 1, moves slot 2 into it and clears slot 2.
    for (long i = lIndex; i < pKey->lValueCount; ++i) {
        pKey->apstrValues[i - 1] = pKey->apstrValues[i];
    }
    pKey->lValueCount--;
    pKey->apstrValues[pKey->lValueCount] = nullptr;
    return TRUE;
}

/* ========================================================= typed access */

BooleanT StnzGetInteger(StnzT *pStanza, const char *pstrKeyword, long lDefault, long *plValue)
{
    if (plValue == nullptr) {
        return FALSE;
    }
    bool bFound = false;
    const char *pstrValue = FirstValue(pStanza, pstrKeyword, bFound);
    long lValue = 0;
    *plValue = bFound && StrToInteger(pstrValue, &lValue) ? lValue : lDefault;
    return TRUE;
}

BooleanT StnzGetInt64(StnzT *pStanza, const char *pstrKeyword, int64 tDefault, int64 *ptValue)
{
    if (ptValue == nullptr) {
        return FALSE;
    }
    bool bFound = false;
    const char *pstrValue = FirstValue(pStanza, pstrKeyword, bFound);
    int64 tValue = 0;
    *ptValue = bFound && StrToInt64(pstrValue, &tValue) ? tValue : tDefault;
    return TRUE;
}

// The default covers only a missing key. Once the key is there, "true" in any case gives TRUE and
// everything else gives FALSE, including "yes", "1" and a key with no value, even if bDefault is
// TRUE.
BooleanT StnzGetBoolean(StnzT *pStanza, const char *pstrKeyword, BooleanT bDefault, BooleanT *pValue)
{
    if (pValue == nullptr) {
        return FALSE;
    }
    bool bFound = false;
    const char *pstrValue = FirstValue(pStanza, pstrKeyword, bFound);
    if (!bFound) {
        *pValue = bDefault;
    } else {
        *pValue = pstrValue != nullptr && StrCompareNoCase(pstrValue, "true") == 0 ? TRUE : FALSE;
    }
    return TRUE;
}

// The caller receives a copy from the default pool, of the default text too, and has to free it. A
// key that is present without a value gives NULL and TRUE, not the default. FALSE means a NULL
// ppstrValue or a failed copy.
BooleanT StnzGetString(StnzT *pStanza, const char *pstrKeyword, const char *pstrDefault, char **ppstrValue)
{
    if (ppstrValue == nullptr) {
        return FALSE;
    }
    bool bFound = false;
    const char *pstrValue = FirstValue(pStanza, pstrKeyword, bFound);
    return CopyText(ppstrValue, bFound ? pstrValue : pstrDefault) ? TRUE : FALSE;
}

// Each value becomes a new string object in a new list, which the caller then owns. A key without
// values gives an empty list and TRUE. The list is handed out only when complete.
BooleanT StnzKeyGetValueList(StnzKeyT *ptKey, ListO *poValueList)
{
    if (ptKey == nullptr || poValueList == nullptr) {
        return FALSE;
    }
    ListO oList = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    if (oList == nullptr) {
        return FALSE;
    }
    for (long i = 0; i < ptKey->lValueCount; ++i) {
        ObjStringO oValue = ObjStringNew(ptKey->apstrValues[i]);
        if (oValue == nullptr || !ListPushLastItem(oList, &oValue)) {
            // The failed push left the string object with this function, so it is released
            // separately from the list, which holds the strings pushed before it.
            ObjRelease(oValue);
            ObjRelease(oList);
            return FALSE;
        }
    }
    *poValueList = oList;
    return TRUE;
}

// Here a missing keyword is a failure, unlike in the getters that take a default, and *poValueList
// is then left unwritten.
BooleanT StnzGetValueList(StnzT *pStanza, const char *pstrKeyword, ListO *poValueList)
{
    if (poValueList == nullptr) {
        return FALSE;
    }
    StnzKeyT *pKey = FindKey(pStanza, pstrKeyword);
    return pKey != nullptr ? StnzKeyGetValueList(pKey, poValueList) : FALSE;
}

BooleanT StnzCreateKeyFromInteger(StnzKeyT **ppKey, const char *pstrKeyword, long lValue)
{
    // The longest 64-bit value, -9223372036854775808, takes 20 characters and a terminator, so 24
    // bytes hold any long.
    char acText[24];
    snprintf(acText, sizeof(acText), "%ld", lValue);
    return KeyOfOneValue(ppKey, pstrKeyword, acText);
}

BooleanT StnzCreateKeyFromInt64(StnzKeyT **ppKey, const char *pstrKeyword, int64 llValue)
{
    // KeyOfOneValue checks the same arguments again, but testing them here avoids creating the
    // text for a call that is bound to fail.
    if (ppKey == nullptr || !Named(pstrKeyword)) {
        return FALSE;
    }
    char *pstrText = nullptr;
    if (!StrFromInt64(&pstrText, llValue)) {
        return FALSE;
    }
    BooleanT bResult = KeyOfOneValue(ppKey, pstrKeyword, pstrText);
    // The key holds its own copy of the text, so the temporary one is freed whether or not the key
    // was created.
    MemFree(pstrText);
    return bResult;
}

BooleanT StnzCreateKeyFromBoolean(StnzKeyT **ppKey, const char *pstrKeyword, BooleanT bValue)
{
    return KeyOfOneValue(ppKey, pstrKeyword, bValue ? "true" : "false");
}

BooleanT StnzCreateKeyFromString(StnzKeyT **ppKey, const char *pstrKeyword, const char *pstrValue)
{
    return KeyOfOneValue(ppKey, pstrKeyword, pstrValue);
}

// The list's item count sets the initial capacity, so a list longer than STNZ_MAX_VALUE_COUNT is
// refused before any value is copied. An empty list gives a key without values. The source list
// and its strings are only read.
BooleanT StnzCreateKeyFromValueList(StnzKeyT **ppKey, const char *pstrKeyword, ListO oValueList)
{
    if (ppKey == nullptr || !Named(pstrKeyword) || !IsList(oValueList)) {
        return FALSE;
    }
    StnzKeyT *pKey = nullptr;
    if (!StnzCreateKey(&pKey, pstrKeyword, oValueList->lItemCount)) {
        return FALSE;
    }
    for (ListNodeO oNode = oValueList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (!ObjCheckTypeInternal(oNode->oData, OBJ_STRING_MAGIC)) {
            TraceMessageInline(8, 1, eTraceLevelLibNormal, "Not an ObjStringO");
            // An item that is not a string is traced and left out, so the key may end up with
            // fewer values than the list has items: a string, another object and a string give two
            // values.
            continue;
        }
        if (!StnzAddValueToKey(&pKey, ObjGetString(oNode->oData))) {
            StnzReleaseKey(&pKey);
            return FALSE;
        }
    }
    *ppKey = pKey;
    return TRUE;
}

BooleanT StnzSetKeywordFromInteger(StnzT **pptStanza, const char *pstrKeyword, long lValue, BooleanT bReplace)
{
    return SetKeyword(pptStanza, pstrKeyword, bReplace,
                      [&](StnzKeyT **ppKey) { return StnzCreateKeyFromInteger(ppKey, pstrKeyword, lValue); });
}

BooleanT StnzSetKeywordFromBoolean(StnzT **pptStanza, const char *pstrKeyword, BooleanT bValue, BooleanT bReplace)
{
    return SetKeyword(pptStanza, pstrKeyword, bReplace,
                      [&](StnzKeyT **ppKey) { return StnzCreateKeyFromBoolean(ppKey, pstrKeyword, bValue); });
}

BooleanT StnzSetKeywordFromString(StnzT **pptStanza, const char *pstrKeyword, const char *pstrValue,
                                  BooleanT bReplace)
{
    return SetKeyword(pptStanza, pstrKeyword, bReplace,
                      [&](StnzKeyT **ppKey) { return StnzCreateKeyFromString(ppKey, pstrKeyword, pstrValue); });
}

BooleanT StnzSetKeywordFromValueList(StnzT **pptStanza, const char *pstrKeyword, ListO oValueList, BooleanT bReplace)
{
    return SetKeyword(pptStanza, pstrKeyword, bReplace,
                      [&](StnzKeyT **ppKey) { return StnzCreateKeyFromValueList(ppKey, pstrKeyword, oValueList); });
}

/* ========================================================= stanza lists */

BooleanT StnzListFindStanzaObject(ObjStanzaO *poStanza, ListO oStanzaList, const char *pstrCatagory,
                                  const char *pstrTitle)
{
    ListNodeO oNode =
        ValidListArgs(oStanzaList, pstrTitle) ? FindStanzaNode(oStanzaList, pstrCatagory, pstrTitle) : nullptr;
    if (poStanza != nullptr) {
        *poStanza = nullptr;
        if (oNode != nullptr && ObjIncRefCount(oNode->oData)) {
            *poStanza = static_cast<ObjStanzaO>(oNode->oData);
        }
    }
    BooleanT bResult = oNode != nullptr ? TRUE : FALSE;
    TraceMessageInline(9, 0, eTraceLevelLibVerbose, "%s = StnzListFindStanzaObject(%p, %p, '%s', '%s')",
                       TraceBoolText(bResult), static_cast<void *>(poStanza), static_cast<void *>(oStanzaList),
                       Show(pstrCatagory), Show(pstrTitle));
    return bResult;
}

// The stanza is lent: no reference is taken, so it is valid only while its object lives and until
// a growing add moves it. A caller that has to add keys should do so through the list functions,
// which update the pointer inside the object.
BooleanT StnzListFindStanza(StnzT **pptStanza, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle)
{
    StnzT *pStanza =
        ValidListArgs(oStanzaList, pstrTitle) ? FindListStanza(oStanzaList, pstrCatagory, pstrTitle) : nullptr;
    if (pptStanza != nullptr) {
        *pptStanza = pStanza;
    }
    BooleanT bResult = pStanza != nullptr ? TRUE : FALSE;
    TraceMessageInline(10, 0, eTraceLevelLibVerbose, "%s = StnzListFindStanza(%p, %p, '%s', '%s')",
                       TraceBoolText(bResult), static_cast<void *>(pptStanza), static_cast<void *>(oStanzaList),
                       Show(pstrCatagory), Show(pstrTitle));
    return bResult;
}

// Removes the first match only. Any pointer lent by StnzListFindStanza for that stanza should be
// treated as gone, unless the caller holds a reference to the object.
BooleanT StnzListRemoveStanza(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle)
{
    if (!ValidListArgs(oStanzaList, pstrTitle)) {
        return FALSE;
    }
    ListNodeO oNode = FindStanzaNode(oStanzaList, pstrCatagory, pstrTitle);
    return oNode != nullptr ? ListRemoveItem(oNode) : FALSE;
}

// On success the list owns the stanza, despite the const in the signature, and the caller must not
// release it. On FALSE ownership is unchanged. The stanza ends up last in the list, and the first
// one that had the same names is removed.
BooleanT StnzListReplaceStanza(ListO oStanzaList, const StnzT *ptStanza)
{
    if (!IsList(oStanzaList) || ptStanza == nullptr || !Named(ptStanza->pstrTitle) || !TakesStanzas(oStanzaList)) {
        return FALSE;
    }
    auto *pStanza = const_cast<StnzT *>(ptStanza);
    // Looked up before anything is appended, since afterwards the search could find the new entry
    // itself. It may be the node that already holds this stanza, a different one, or none.
    ListNodeO oMatch = FindStanzaNode(oStanzaList, pStanza->pstrCatagory, pStanza->pstrTitle);
    /*
     * The stanza may already belong to an object of this list (one that a
     * lookup lent and the caller changed): that object moves to the end
     * instead of a second object taking the same stanza over.
     */
    ListNodeO oHolder = nullptr;
    for (ListNodeO oNode = oStanzaList->oFirst; oNode != nullptr && oHolder == nullptr; oNode = oNode->oNext) {
        if (IsStanzaObject(oNode->oData) && ObjGetStanza(oNode->oData) == pStanza) {
            oHolder = oNode;
        }
    }

    BooleanT bResult = FALSE;
    if (oHolder != nullptr) {
        void *oStanza = oHolder->oData;
        // The new node needs a reference of its own, because removing the old node gives up the
        // one it held. Without this the object, and with it the stanza, could be freed while being
        // moved.
        ObjIncRefCount(oStanza);
        bResult = ListPushLastItem(oStanzaList, &oStanza);
        if (!bResult) {
            ObjRelease(oStanza);
            return FALSE;
        }
        // The old node goes only after the append has worked, so a failure leaves the list as it
        // was. If this node was also the name match, oMatch is cleared to keep the node from being
        // removed a second time below.
        ListRemoveItem(oHolder);
        if (oMatch == oHolder) {
            oMatch = nullptr;
        }
    } else {
        // The object wraps the stanza without copying it. Its release would free the stanza, so
        // the failure path below detaches the stanza before releasing the object.
        ObjStanzaO oStanza = ObjStanzaNew(pStanza);
        if (oStanza == nullptr) {
            return FALSE;
        }
        bResult = ListPushLastItem(oStanzaList, &oStanza);
        if (!bResult) {
            /* The caller keeps the stanza. */
            oStanza->pValue = nullptr;
            ObjRelease(oStanza);
            return FALSE;
        }
    }
    // Reached only after a successful append, so the list never loses the old stanza without
    // gaining the new one.
    if (oMatch != nullptr) {
        ListRemoveItem(oMatch);
    }
    return bResult;
}

// *ppKey is set to NULL when the arguments are invalid or nothing is found. A key that is found is
// lent and stays in its stanza, and ppKey may be NULL for a pure existence test.
BooleanT StnzListGetKey(StnzKeyT **ppKey, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                        const char *pstrKeyword)
{
    StnzKeyT *pKey = nullptr;
    if (ValidListArgs(oStanzaList, pstrTitle) && Named(pstrKeyword)) {
        pKey = FindKey(FindListStanza(oStanzaList, pstrCatagory, pstrTitle), pstrKeyword);
    }
    if (ppKey != nullptr) {
        *ppKey = pKey;
    }
    BooleanT bResult = pKey != nullptr ? TRUE : FALSE;
    TraceMessageInline(11, 0, eTraceLevelLibVerbose, "%s = StnzListGetKey(%p, %p, %s, %s, %s)", TraceBoolText(bResult),
                       static_cast<void *>(ppKey), static_cast<void *>(oStanzaList), Show(pstrCatagory),
                       Show(pstrTitle), Show(pstrKeyword));
    return bResult;
}

// *plValue holds the default on every path where no number was read. The result separates the
// cases: FALSE for bad arguments, TRUE when the stanza or key is missing or its text is no number.
// StnzListGetInt64 and StnzListGetBoolean keep the same rule.
BooleanT StnzListGetInteger(long *plValue, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                            const char *pstrKeyword, long lDefault)
{
    if (plValue == nullptr) {
        return FALSE;
    }
    *plValue = lDefault;
    if (!ValidListArgs(oStanzaList, pstrTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    return StnzGetInteger(FindListStanza(oStanzaList, pstrCatagory, pstrTitle), pstrKeyword, lDefault, plValue);
}

BooleanT StnzListGetInt64(int64 *ptValue, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                          const char *pstrKeyword, int64 tDefault)
{
    if (ptValue == nullptr) {
        return FALSE;
    }
    *ptValue = tDefault;
    if (!ValidListArgs(oStanzaList, pstrTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    return StnzGetInt64(FindListStanza(oStanzaList, pstrCatagory, pstrTitle), pstrKeyword, tDefault, ptValue);
}

BooleanT StnzListGetBoolean(BooleanT *pbValue, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                            const char *pstrKeyword, BooleanT bDefault)
{
    if (pbValue == nullptr) {
        return FALSE;
    }
    *pbValue = bDefault;
    if (!ValidListArgs(oStanzaList, pstrTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    return StnzGetBoolean(FindListStanza(oStanzaList, pstrCatagory, pstrTitle), pstrKeyword, bDefault, pbValue);
}

// Bad arguments give NULL and FALSE here, not a copy of the default, so there is nothing to free.
// A missing stanza or key does give a copy of pstrDefault, which the caller frees.
BooleanT StnzListGetString(char **ppstrValue, ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                           const char *pstrKeyword, const char *pstrDefault)
{
    if (ppstrValue == nullptr) {
        return FALSE;
    }
    *ppstrValue = nullptr;
    if (!ValidListArgs(oStanzaList, pstrTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    return StnzGetString(FindListStanza(oStanzaList, pstrCatagory, pstrTitle), pstrKeyword, pstrDefault,
                         ppstrValue);
}

// No default exists for a list: a missing stanza or keyword gives FALSE, and *poValueList is not
// touched. The caller should set it beforehand if it is read after a failure.
BooleanT StnzListGetValueList(ListO *poValueList, ListO oStanzaList, const char *pstrCatagory,
                              const char *pstrTitle, const char *pstrKeyword)
{
    if (poValueList == nullptr || !ValidListArgs(oStanzaList, pstrTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    return StnzGetValueList(FindListStanza(oStanzaList, pstrCatagory, pstrTitle), pstrKeyword, poValueList);
}

// Creates the stanza when the list has none with these names. On TRUE the key belongs to the
// stanza and *pptKey is NULL; on FALSE the caller still has to release it.
BooleanT StnzListAddKey(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle, StnzKeyT **pptKey)
{
    return ListPutKey(oStanzaList, pstrCatagory, pstrTitle, pptKey, StnzAddKeyToStanza);
}

// Replaces within the first stanza that has these names. Without such a stanza there is nothing to
// replace, and the key goes into a new one, just as with StnzListAddKey.
BooleanT StnzListReplaceKey(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle, StnzKeyT **pptKey)
{
    return ListPutKey(oStanzaList, pstrCatagory, pstrTitle, pptKey, StnzReplaceKeyInStanza);
}

// Deletes every key with this keyword, not just the first. The stanza stays in the list even when
// it has no keys left. FALSE also covers a stanza that was not found.
BooleanT StnzListDeleteKeywordFromStanza(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                         const char *pstrKeyword)
{
    if (!ValidListArgs(oStanzaList, pstrTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    return StnzDeleteKeywordFromStanza(FindListStanza(oStanzaList, pstrCatagory, pstrTitle), pstrKeyword, TRUE);
}

// With bReplace false a repeated call adds another key of the same keyword, and the getters go on
// reading the first one. To change a setting, pass TRUE.
BooleanT StnzListSetKeywordFromInteger(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                       const char *pstrKeyword, long lValue, BooleanT bReplace)
{
    return ListSetKeyword(oStanzaList, pstrCatagory, pstrTitle, pstrKeyword, bReplace,
                          [&](StnzKeyT **ppKey) { return StnzCreateKeyFromInteger(ppKey, pstrKeyword, lValue); });
}

BooleanT StnzListSetKeywordFromBoolean(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                       const char *pstrKeyword, BooleanT bValue, BooleanT bReplace)
{
    return ListSetKeyword(oStanzaList, pstrCatagory, pstrTitle, pstrKeyword, bReplace,
                          [&](StnzKeyT **ppKey) { return StnzCreateKeyFromBoolean(ppKey, pstrKeyword, bValue); });
}

BooleanT StnzListSetKeywordFromString(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                      const char *pstrKeyword, const char *pstrValue, BooleanT bReplace)
{
    return ListSetKeyword(oStanzaList, pstrCatagory, pstrTitle, pstrKeyword, bReplace,
                          [&](StnzKeyT **ppKey) { return StnzCreateKeyFromString(ppKey, pstrKeyword, pstrValue); });
}

BooleanT StnzListSetKeywordFromValueList(ListO oStanzaList, const char *pstrCatagory, const char *pstrTitle,
                                         const char *pstrKeyword, ListO oValueList, BooleanT bReplace)
{
    return ListSetKeyword(oStanzaList, pstrCatagory, pstrTitle, pstrKeyword, bReplace, [&](StnzKeyT **ppKey) {
        return StnzCreateKeyFromValueList(ppKey, pstrKeyword, oValueList);
    });
}

// Only the presence of the keyword counts; a key without a value is enough to keep the stanza.
BooleanT StnzListFilterByKeyword(ListO *poFilteredList, ListO oStanzaList, const char *pstrKeyword)
{
    return FilterList(poFilteredList, oStanzaList, pstrKeyword,
                      [&](StnzT *pStanza) { return FindKey(pStanza, pstrKeyword) != nullptr; });
}

// Stanzas without the keyword are judged by bDefault. With bValue FALSE and bDefault TRUE, a
// stanza that lacks the keyword is left out, while one that says "no" is kept, since
// StnzGetBoolean reads it as FALSE.
BooleanT StnzListFilterByBooleanKeyword(ListO *poFilteredList, ListO oStanzaList, const char *pstrKeyword,
                                        BooleanT bValue, BooleanT bDefault)
{
    return FilterList(poFilteredList, oStanzaList, pstrKeyword, [&](StnzT *pStanza) {
        BooleanT bRead = bDefault;
        StnzGetBoolean(pStanza, pstrKeyword, bDefault, &bRead);
        // Both sides are reduced to zero or non-zero first, so a caller's true value other than
        // TRUE still matches.
        return (bRead != FALSE) == (bValue != FALSE);
    });
}

// Visits the stanzas in list order until the callback returns FALSE, which is also the result
// then. A FALSE therefore does not mean that nothing was done: stanzas before the stop have
// already been handled. An empty list counts as success.
BooleanT StnzListWalk(ListO oStnzList, StnzListCallbackFnT pfnCallback, void *pvContext)
{
    if (!IsList(oStnzList)) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "StnzListWalk not given valid list");
        return FALSE;
    }
    if (pfnCallback == nullptr) {
        return FALSE;
    }
    if (oStnzList->oFirst == nullptr) {
        TraceMessageInline(13, 0, eTraceLevelLibVerbose, "Stnz list suceeding, but with empty list");
        return TRUE;
    }
    /* The next node is fetched first, so the callback may remove the stanza it is given. */
    ListNodeO oNode = oStnzList->oFirst;
    while (oNode != nullptr) {
        // Only the current node may be removed by the callback. Removing the one after it would
        // leave oNext pointing at a node that is gone.
        ListNodeO oNext = oNode->oNext;
        // Unlike FindStanzaNode, the walk does not pass over foreign items but fails at the first
        // one, after the callback has run for the stanzas before it.
        if (!IsStanzaObject(oNode->oData)) {
            TraceMessageInline(14, 0, eTraceLevelAlways, "StnzListWalk failing as bad object type in stanza list");
            return FALSE;
        }
        StnzT *pStanza = ObjGetStanza(oNode->oData);
        // An object that holds no stanza is skipped, so the callback never gets a NULL stanza.
        if (pStanza != nullptr && !pfnCallback(pvContext, pStanza)) {
            return FALSE;
        }
        oNode = oNext;
    }
    TraceMessageInline(15, 0, eTraceLevelLibVerbose, "StnzListWalk suceeded");
    return TRUE;
}

/* ========================================================= module hooks */

BooleanT StnzFileInitialize()
{
    ObjSetStanzaReleaseHook(StnzRelease);
    ObjSetStanzaCopyHook(StnzCopy);
    /* The settings API lives on stanza files: from here on earlier modules read real settings. */
    CfgInstallSettingReaders();
    return StnzFileBuildTemplate();
}

// Nothing here is kept per thread, so starting a thread has no work to do and cannot fail.
BooleanT StnzFileInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void StnzFileReleaseThread(QuillboxContextT *) {}
