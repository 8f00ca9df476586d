/*
 * ktestimate_internal.h - what the estimator shows its tests: the hook
 * called between reading a directory entry's name and its lstat (a test
 * removes the entry there), the free percentage of a volume, and the size
 * of the link map.
 */
#ifndef KT_KETTEROW_KTESTIMATE_INTERNAL_H
#define KT_KETTEROW_KTESTIMATE_INTERNAL_H

#include <cstddef>

#include "qbtypes.h"

/* Called with the directory's path and the entry's name; NULL: none. */
typedef void (*KtEstimateEntryHookFnT)(const char *pstrDirectory, const char *pstrName);
void KtEstimateSetEntryHook(KtEstimateEntryHookFnT pfnHook);

/* A volume's free percentage: 100 - ceil(used x 100 / (used + available)); 0 when both are 0. */
long KtEstimateFreePercent(uint64 ullUsed, uint64 ullAvailable);

/* The number of files the link map remembers. */
size_t KtEstimateLinkMapSize(void *oExtContext);

#endif
