/*
 * stnzoption.h - the option stanzas of a stanza list: the displayable
 * settings [Title:Keyword] (a category and a title) that carry a "Type"
 * key, which configuration screens show as one control each.
 *
 * The look-ups return a new LIST (no item class) that shares the list's
 * own OBJ_STANZA objects in list order, so that changing an option through
 * it changes the stanza list.  The caller releases the new list.
 */
#ifndef KT_CORE_STNZOPTION_H
#define KT_CORE_STNZOPTION_H

#include "list.h"
#include "stnz.h"

/* The key that names an option's kind. */
#define STNZ_OPTION_TYPE_KEYWORD "Type"

/* TRUE when the stanza is an option stanza. */
BooleanT StnzOptionIsOption(const StnzT *pStanza);
/* Every option stanza of the list; FALSE when oStanzaList is not a LIST of OBJ_STANZA. */
BooleanT StnzOptionGetAll(ListO *poOptions, ListO oStanzaList);
/* The option stanzas whose category (the setting's Title) equals pstrCatagory, ignoring ASCII case. */
BooleanT StnzOptionGetCatagory(ListO *poOptions, ListO oStanzaList, const char *pstrCatagory);

#endif
