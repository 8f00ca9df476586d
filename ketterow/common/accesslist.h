/*
 * accesslist.h - the access list of the transfer port (accesslist.cpp).
 */
#ifndef KT_COMMON_ACCESSLIST_H
#define KT_COMMON_ACCESSLIST_H

#include "net.h"
#include "qbtypes.h"

/* ketterow.cfg [Wex] "Check Access List" (default TRUE): FALSE allows every filer. */
BooleanT KtAccessListChecked();
/* TRUE when an entry of [Wex] "Access List" resolves to the peer's address (the port aside). */
BooleanT KtAccessListAllows(const NetAddressT *ptPeer);
/* Removes the square brackets around an address in place; FALSE for an opening bracket alone. */
BooleanT WexNormalizeIpAddress(char *pstrIpAddress);

#endif
