/*
 * contextinternal.h - hooks of the context module for the library's own
 * tests: replace the process-wide initialiser of one start-up step.
 */
#ifndef KT_CORE_CONTEXTINTERNAL_H
#define KT_CORE_CONTEXTINTERNAL_H

#include "qbtypes.h"

/* iStep counts from 1 (Trace) to 26 (Log). */
void ContextReplaceInitializer(int iStep, BooleanT (*fnInitialize)());

#endif
