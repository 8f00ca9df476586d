/*
 * ktplugin.h - the one path operation the listener takes from the plug-in
 * library: whether two components of split paths (OBJ_STRING objects, as
 * PathToComponentList makes them) name the same directory entry.
 */
#ifndef KT_LISTENER_KTPLUGIN_H
#define KT_LISTENER_KTPLUGIN_H

#include "qbtypes.h"

/*
 * TRUE when both are OBJ_STRING objects with the same bytes.  File names
 * on this platform are byte strings, so no letter case or character set
 * is folded; anything that is not a string component is never equal.
 */
BooleanT PathComponentEqual(void *oFirst, void *oSecond);

#endif
