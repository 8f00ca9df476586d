/*
 * fsysexclude.h - the file-system exclusion list: the names of file-system
 * types whose mounts a transfer does not enter, read from a plain-text file
 * (one name a line, empty lines and lines beginning with '#' skipped) into
 * a list that the mount-point listing (PathUnixMountPoints) takes to mark
 * such mounts as excluded.
 *
 * Names are unique by exact comparison; at most FSYS_EXCLUDE_MAX_NAMES are
 * taken, and a line holds at most 1023 bytes (the rest is dropped).
 */
#ifndef KT_FSUTIL_FSYSEXCLUDE_H
#define KT_FSUTIL_FSYSEXCLUDE_H

#include "list.h"
#include "qbtypes.h"

#define FSYS_EXCLUDE_MAX_NAMES 100L
#define FSYS_EXCLUDE_LINE_SIZE 1024L

/* Warning callback: the text (not to be kept) and the caller's cookie. */
typedef void (*FSysExcludeWarningFnT)(const char *pstrText, void *pvCookie);

/*
 * Appends an OBJ_STRING for each new name of the file to oFileSysExclude
 * (a LIST the caller makes and releases).  TRUE when the file was read,
 * whatever it held; FALSE without a callback, a file name or a list, or
 * when the file cannot be opened (with a warning).
 */
BooleanT FSysExcludeBuildList(ListO oFileSysExclude, const char *pstrFileSysExclusion,
                              FSysExcludeWarningFnT pfnWarningCB, void *pvCookie);

#endif
