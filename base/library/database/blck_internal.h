/*
 * blck_internal.h - what the block cache offers the index layer beyond
 * the block file interface.  Private to the library.
 *
 * A cached block carries a "checked" mark naming who checked it: the
 * B-tree of a field sets it once it has checked a node's layout after the
 * block came into the cache, and keeps the layout sound in every change it
 * makes, so the check runs once per block and operation.  The mark names
 * the field, so a block that a damaged file gives to two indexes is checked
 * by each by its own rules.  A block that leaves the cache loses the mark
 * (the next fetch reads it from the file again).
 */
#ifndef KT_DATABASE_BLCK_INTERNAL_H
#define KT_DATABASE_BLCK_INTERNAL_H

#include "blck.h"

/* Whether the block behind a data pointer carries the checker's mark; false for anything else. */
bool BlckIsChecked(const void *pData, const void *pChecker);
/* Marks a cached block as checked by pChecker; nothing for anything else. */
void BlckSetChecked(const void *pData, const void *pChecker);

#endif
