/*
 * stnzoption.cpp - option stanzas: which stanzas of a list are shown as
 * configuration options, listed in file order as shared references.
 */
#include "stnzoption.h"

#include <strings.h>

#include "objwrap.h"

BooleanT StnzOptionIsOption(const StnzT *pStanza)
{
    // The category test also serves CollectOptions, which compares pstrCatagory without a NULL
    // check of its own.
    if (pStanza == nullptr || pStanza->pstrCatagory == nullptr || pStanza->pstrCatagory[0] == '\0' ||
        pStanza->pstrTitle == nullptr || pStanza->pstrTitle[0] == '\0') {
        return FALSE;
    }
    return StnzGetKey(nullptr, const_cast<StnzT *>(pStanza), STNZ_OPTION_TYPE_KEYWORD);
}

namespace {

// A NULL pstrCatagory selects every option. *poOptions stays NULL until the whole walk has
// succeeded, so a failed call never hands out a partial list.
BooleanT CollectOptions(ListO *poOptions, ListO oStanzaList, const char *pstrCatagory)
{
    if (poOptions == nullptr) {
        return FALSE;
    }
    *poOptions = nullptr;
    if (oStanzaList == nullptr || !ObjCheckType(oStanzaList, LIST_MAGIC)) {
        return FALSE;
    }
    ListO oOptions = ListNewFromPool(0, MemGetDefaultPoolId());
    if (oOptions == nullptr) {
        return FALSE;
    }
    for (ListNodeO oNode = oStanzaList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // One item of another type fails the whole call instead of being skipped.
        if (!ObjCheckType(oNode->oData, OBJ_STANZA_MAGIC)) {
            ObjRelease(oOptions);
            return FALSE;
        }
        StnzT *pStanza = ObjGetStanza(oNode->oData);
        if (!StnzOptionIsOption(pStanza)) {
            continue;
        }
        // Must follow the option test above: strcasecmp needs a category that is not NULL.
        if (pstrCatagory != nullptr && strcasecmp(pStanza->pstrCatagory, pstrCatagory) != 0) {
            continue;
        }
        if (!ListAddLastItem(oOptions, oNode->oData)) {
            ObjRelease(oOptions);
            return FALSE;
        }
    }
    *poOptions = oOptions;
    // No match is still success: the caller gets an empty list, not NULL.
    return TRUE;
}

} // namespace

BooleanT StnzOptionGetAll(ListO *poOptions, ListO oStanzaList)
{
    return CollectOptions(poOptions, oStanzaList, nullptr);
}

BooleanT StnzOptionGetCatagory(ListO *poOptions, ListO oStanzaList, const char *pstrCatagory)
{
    // CollectOptions would take NULL as "all categories", so it is refused here, with the output
    // cleared as on its other failures. An empty string passes but matches nothing, since an
    // option's category is never empty.
    if (pstrCatagory == nullptr) {
        if (poOptions != nullptr) {
            *poOptions = nullptr;
        }
        return FALSE;
    }
    return CollectOptions(poOptions, oStanzaList, pstrCatagory);
}
