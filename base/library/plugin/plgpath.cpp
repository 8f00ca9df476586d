/*
 * ktplugin.cpp - comparison of two path components.
 */
#include "ktplugin.h"

#include <cstring>

#include "objbase.h"
#include "objwrap.h"

BooleanT PathComponentEqual(void *oFirst, void *oSecond)
{
    if (oFirst == nullptr || oSecond == nullptr || !ObjCheckType(oFirst, OBJ_STRING_MAGIC) ||
        !ObjCheckType(oSecond, OBJ_STRING_MAGIC)) {
        return FALSE;
    }
    const char *pstrFirst = static_cast<ObjStringO>(oFirst)->pstrValue;
    const char *pstrSecond = static_cast<ObjStringO>(oSecond)->pstrValue;
    if (pstrFirst == nullptr || pstrSecond == nullptr) {
        return FALSE;
    }
    return strcmp(pstrFirst, pstrSecond) == 0 ? TRUE : FALSE;
}
