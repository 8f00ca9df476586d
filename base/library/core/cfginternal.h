/*
 * cfginternal.h - what the settings sources (cfg.cpp, cfglocal.cpp,
 * cfgutil.cpp) share: the getter rule applied to a key that was or was not
 * found, and value lists built from a key.
 */
#ifndef KT_CORE_CFGINTERNAL_H
#define KT_CORE_CFGINTERNAL_H

#include "cfg.h"

namespace ktcfg {

/*
 * The getter rule: for a key found (pKey not NULL) the first value is
 * converted and the result is the conversion's (a failed conversion leaves
 * the output alone); for a missing key the default is stored and the result
 * is FALSE.
 */
BooleanT BooleanOfKey(BooleanT *pbValue, StnzKeyT *pKey, BooleanT bDefault);
BooleanT IntegerOfKey(long *plValue, StnzKeyT *pKey, long lDefault);
BooleanT Int64OfKey(int64 *pllValue, StnzKeyT *pKey, int64 llDefault);
BooleanT StringOfKey(char **ppstrValue, StnzKeyT *pKey, const char *pstrDefault);

/* A new LIST (any item class) of OBJ_STRING, one per value of the key, in order. */
BooleanT ValueListOfKey(ListO *poValueList, StnzKeyT *pKey);

} // namespace ktcfg

#endif
