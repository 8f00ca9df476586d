/*
 * ktplugin.h - the plug-in library's path and file operations: comparing
 * components of split paths, joining a component list into a relative
 * path, and the backup of the local plug-in information file.  The screen
 * definitions are in plgscreen.h.
 */
#ifndef KT_PLUGIN_KTPLUGIN_H
#define KT_PLUGIN_KTPLUGIN_H

#include "list.h"
#include "qbtypes.h"

/*
 * TRUE when both are OBJ_STRING objects with the same bytes.  File names
 * on this platform are byte strings, so no letter case or character set
 * is folded; anything that is not a string component is never equal.
 */
BooleanT PathComponentEqual(void *oFirst, void *oSecond);

/*
 * A new relative path (MemFree): the components of the LIST of OBJ_STRING
 * joined with "/" in order ("" for an empty list).  FALSE for anything that
 * is not such a list or holds a NULL component.  The components are taken
 * as they stand; callers that write under a directory check the result.
 */
BooleanT ConvertComponentListToPath(char **ppstrPath, ListO oComponents);

/* The local plug-in information file and its backup copy under <home>/pit. */
#define PIT_LOCAL_DIR "pit"
#define PIT_LOCAL_FILE "IconsAndMethods"
#define PIT_LOCAL_BACKUP_FILE "IconsAndMethods.bak"

/*
 * Copies <home>/pit/IconsAndMethods to IconsAndMethods.bak (through
 * ".new", synced and renamed) before the file is rewritten.  TRUE when
 * there is no file to keep; FALSE when the copy could not be made, the
 * old backup then left as it was.
 */
BooleanT PitMakeBackup();

#endif
