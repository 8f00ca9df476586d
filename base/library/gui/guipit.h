/*
 * guipit.h - the plug-in information cache: per machine, the method and
 * icon rules that a machine sent, with its icon bitmaps and help files,
 * and the look-ups that answer from them; also the local machine's own
 * icon rules merged with those of remote machines, and locale files that
 * a machine sends.
 *
 * Files, under the installation home:
 *   gui/CachedPits/<machine>/TimeStamp    version, "%ld\n"; written last
 *   gui/CachedPits/<machine>/PitMethods   one serialized LIST of PIT_METHOD_RULE
 *   gui/CachedPits/<machine>/PitIcons     one serialized LIST of PIT_ICON_RULE
 *   gui/CachedPits/Icons/<id>.bmp         icon bitmaps of all machines
 *   help/<path>/<name>, locale/<path>/<name>
 *   pit/IconsAndMethods, pit/version      the local information and its version
 * Every file is written through "<file>.new", synced and renamed.
 *
 * Names from another machine (machine names, the components of help and
 * locale paths, file names) must each be one plain component: not empty,
 * not "." or "..", no "/".  Received files are created with O_NOFOLLOW
 * under directories opened without following links.
 */
#ifndef KT_GUI_GUIPIT_H
#define KT_GUI_GUIPIT_H

#include <stddef.h>

#include "list.h"
#include "objbase.h"
#include "procapi.h"

/* ---- Records that machines send -------------------------------------------- */

#define PIT_UPDATE_MAGIC 0xCB5E1A10L
#define PIT_UPDATE_DESCRIPTOR "i;d;"
typedef struct PitUpdateS {
    int32_t lFlags;     /* 0 */
    ObjDataFieldT tInfo; /* one serialized PIT_INFO */
} PitUpdateS;
typedef PitUpdateS *PitUpdateO;

#define PIT_INFO_MAGIC 0xCB5E1A11L
#define PIT_INFO_DESCRIPTOR "i;o;o;o;o;"
typedef struct PitInfoS {
    int32_t lVersion;   /* time stamp */
    ListO oIconRules;   /* PIT_ICON_RULE */
    ListO oMethodRules; /* PIT_METHOD_RULE */
    ListO oIcons;       /* PIT_ICON */
    ListO oHelpFiles;   /* PIT_FILE */
} PitInfoS;
typedef PitInfoS *PitInfoO;

#define PIT_METHOD_RULE_MAGIC 0xCB5E1A12L
#define PIT_METHOD_RULE_DESCRIPTOR "i;i;i;i;i;i;s;s;s;s;i;b;"
typedef struct PitMethodRuleS {
    int32_t lMinimumLevel;
    int32_t lKey1; /* -1 matches anything, as the other keys */
    int32_t lPluginId;
    int32_t lKey3;
    int32_t lKey4;
    int32_t eCondition;   /* PIT_CONDITION_... */
    char *pstrMethodName; /* text with its catalogue number; "Default" marks the default rule */
    char *pstrHelpRef;
    char *pstrExtra;
    char *pstrService;
    int32_t lMethodId;
    BooleanT bConfirm;
} PitMethodRuleS;
typedef PitMethodRuleS *PitMethodRuleO;

#define PIT_ICON_RULE_MAGIC 0xCB5E1A13L
#define PIT_ICON_RULE_DESCRIPTOR "i;i;i;i;i;"
typedef struct PitIconRuleS {
    int32_t lNodeType; /* -1 matches anything, as the keys */
    int32_t lKey1;
    int32_t lKey2;
    int32_t lKey3;
    int32_t lIconId;
} PitIconRuleS;
typedef PitIconRuleS *PitIconRuleO;

#define PIT_ICON_MAGIC 0xCB5E1A14L
#define PIT_ICON_DESCRIPTOR "i;i;d;"
typedef struct PitIconS {
    int32_t lIconId;
    int32_t lByteCount; /* must equal the data's size */
    ObjDataFieldT tData;
} PitIconS;
typedef PitIconS *PitIconO;

#define PIT_FILE_MAGIC 0xCB5E1A15L
#define PIT_FILE_DESCRIPTOR "s;o;i;d;"
typedef struct PitFileS {
    char *pstrName;
    ListO oComponents;  /* OBJ_STRING: the directory below help/ or locale/ */
    int32_t lByteCount; /* must equal the data's size */
    ObjDataFieldT tData;
} PitFileS;
typedef PitFileS *PitFileO;

/* Conditions of a method rule against the caller's flags (A, B). */
#define PIT_CONDITION_ALWAYS (-1L)
#define PIT_CONDITION_NOT_B 0L
#define PIT_CONDITION_B 1L
#define PIT_CONDITION_A 2L
#define PIT_CONDITION_NOT_A 3L

/* ---- Methods handed to callers ------------------------------------------------ */

#define PIT_METHOD_MAGIC 0xC9EEF0C9L
#define PIT_METHOD_DESCRIPTOR "s;o;s;s;b;i;"
typedef struct PitMethodS {
    char *pstrName;       /* resolved */
    ProcAddressO oAddress; /* machine, service, interface type 1 */
    char *pstrHelpRef;
    char *pstrExtra;
    BooleanT bConfirm;
    int32_t lMethodId;
} PitMethodS;
typedef PitMethodS *PitMethodO;

/* The method every help reference adds. */
#define PIT_HELP_SERVICE "GUI"
#define PIT_HELP_METHOD_ID 13L

/* Status of the look-ups. */
#define PIT_STATUS_OK 0L
#define PIT_STATUS_NO_RULES 1L
#define PIT_STATUS_NO_DIRECTORY 2L
#define PIT_STATUS_LEVEL_TOO_LOW 3L
#define PIT_STATUS_NO_DEFAULT 4L
#define PIT_STATUS_NO_ICON_MATCH 1L
#define PIT_STATUS_NO_ICON_RULES 2L

/* The largest cache or received file read or written. */
#define PIT_MAX_FILE_BYTES (64L * 1024L * 1024L)

BooleanT PitUpdate(const char *pstrMachine, void *oUpdate);
BooleanT PitGetVersion(long *plVersion, const char *pstrMachine);
long PitGetMethods(ListO *poMethods, long lLevel, const char *pstrMachine, long lKey1, long lPluginId, long lKey3,
                   long lKey4, BooleanT bA, BooleanT bB);
long PitGetDefaultMethod(PitMethodO *poMethod, long lLevel, const char *pstrMachine, long lKey1, long lPluginId,
                         long lKey3, long lKey4, BooleanT bA, BooleanT bB);
long PitGetIconId(long *plIconId, const char *pstrMachine, long lNodeType, long lKey1, long lKey2, long lKey3);
BooleanT PitGetIconName(char **ppstrPath, long lIconId);
BooleanT PitMethodConfirmMessage(char **ppstrQuestion, char **ppstrTitle, PitMethodO oMethod);
BooleanT PitUpdateLocaleFiles(ListO oFiles);
BooleanT GuiPitHasClientPlugin(const char *pstrMachine, long lPluginId);

#endif
