/*
 * wexacls_internal.h - the seam through which the ACL adapter's tests step
 * in between the check of a path and the ACL call on it.
 */
#ifndef KT_KETTEROW_WEXACLS_INTERNAL_H
#define KT_KETTEROW_WEXACLS_INTERNAL_H

/* Called with the path once its object is open and checked, right before the ACL call; NULL for none. */
typedef void (*WexAclsCheckedHookFnT)(const char *pstrPath);
void WexAclsSetCheckedHook(WexAclsCheckedHookFnT fnHook);

#endif
