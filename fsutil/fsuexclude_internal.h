/*
 * fsuexclude_internal.h - the seam through which the exclusion-list tests
 * stand in for the pattern compiler (to see what a failed compile does).
 */
#ifndef KT_FSUTIL_FSUEXCLUDE_INTERNAL_H
#define KT_FSUTIL_FSUEXCLUDE_INTERNAL_H

#include <regex.h>

/* regcomp's signature; NULL restores regcomp. */
typedef int (*FSUExcludeRegCompFnT)(regex_t *ptExpression, const char *pstrPattern, int iFlags);
void FSUExcludeSetRegComp(FSUExcludeRegCompFnT fnCompile);

#endif
