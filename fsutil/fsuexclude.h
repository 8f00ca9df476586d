/*
 * fsuexclude.h - the path and file exclusion lists: what the administrator
 * takes out of a backup, loaded into one exclusion tree that the tree scan
 * and the space estimator query directory by directory.
 *
 * List files (plain text, one entry a line, only a line feed ends a line,
 * blanks and carriage returns belong to the entry, empty lines and lines
 * beginning with '#' skipped):
 *   - path exclusions: absolute paths below "/" ("/a/b/" a directory,
 *     "/a/b" anything but a directory), elements may hold wildcards;
 *   - file exclusions: a name (with wildcards) that applies in every
 *     directory below the backup root ("core/" directories, "core" anything
 *     but a directory).
 * In an element '*' stands for any run of bytes and '?' for one byte; '!'
 * takes the next character literally ("!*", "!?", "!!"), and "!b", "!f",
 * "!n", "!r", "!t" stand for backspace, form feed, line feed, carriage
 * return and tab.  Names are bytes: wildcards match bytes whatever the
 * locale (an invalid UTF-8 name matches "*.o" as any other).
 *
 * The tree has one node per path element (the root node stands for "/"). A
 * caller walking a tree keeps one exclusion list (a LIST of tree nodes) per
 * directory: FSUExcludeRootList for the backup root, FSUExcludeGetChildList
 * for each directory entered, FSUExcludeExcludedName for each entry; a
 * list that comes back empty is passed on as NULL.
 *
 * Caps ([Wex] in ketterow.cfg, read at each load): "MaxPathsExclusionNo"
 * (default 100, at most 50000) valid entries per path-exclusion file and
 * "MaxFilesExclusionNo" (default 100, at most 5000) of the file-exclusion
 * file.
 */
#ifndef KT_FSUTIL_FSUEXCLUDE_H
#define KT_FSUTIL_FSUEXCLUDE_H

#include "list.h"
#include "objbase.h"
#include "objwrap.h"
#include "qbtypes.h"
#include "tree.h"

/* One character of a name: a byte. */
typedef char FSUNameT;

/* The compiled pattern of a wild element, shared between nodes with the same pattern. */
#define FSU_EXCLUDE_REGEXP_MAGIC 0xC9150AEBL
#define FSU_EXCLUDE_REGEXP_DESCRIPTOR "d;"
typedef struct FSUExcludeRegExpS {
    ObjDataFieldT tExpression; /* a compiled POSIX regex_t; lSize 0 when none */
} FSUExcludeRegExpS;
typedef FSUExcludeRegExpS *FSUExcludeRegExpO;

/* One node of the exclusion tree: one path element. */
#define FSU_EXCLUDE_DATA_MAGIC 0xC90D3C56L
#define FSU_EXCLUDE_DATA_DESCRIPTOR "b;b;b;b;b;s;o;"
typedef struct FSUExcludeDataS {
    BooleanT bAny;                /* the element is exactly "*" */
    BooleanT bIsWild;             /* matched through oRegExp */
    BooleanT bRecurse;            /* applies in every directory below where it is reached */
    BooleanT bExcludeFiles;       /* a matching non-directory is excluded */
    BooleanT bExcludeDirectories; /* a matching directory is excluded */
    FSUNameT *ptName;             /* "*", the anchored pattern, or the literal name; NULL for the root */
    FSUExcludeRegExpO oRegExp;    /* wild nodes only */
} FSUExcludeDataS;
typedef FSUExcludeDataS *FSUExcludeDataO;

/* An exclusion context; handed out as an untyped object. */
#define FSU_EXCLUDE_CONTEXT_MAGIC 0xC914DACBL
#define FSU_EXCLUDE_CONTEXT_DESCRIPTOR "o;i;s;i;s;i;s;i;s;b;"
typedef struct FSUExcludeContextS {
    TreeO oTree;                /* nodes of FSUExcludeDataS; the root node first */
    int32_t lBufferLength;
    FSUNameT *ptBuffer;         /* work copy of the path being added */
    int32_t lLongBufferLength;
    FSUNameT *ptLongBuffer;     /* reserved */
    int32_t lLineLength;
    FSUNameT *ptLine;           /* the line being read */
    int32_t lNormalizedLength;
    FSUNameT *ptNormalized;     /* the normalised line */
    BooleanT bBigEndian;        /* reserved, FALSE */
} FSUExcludeContextS;
typedef FSUExcludeContextS *FSUExcludeContextO;

/* Warning callback: the text (at most 2047 characters, not to be kept) and the caller's cookie. */
typedef void (*FSUExcludeWarningFnT)(const char *pstrText, void *pvCookie);

/*
 * A new context (*poContext) holding the entries of every path-exclusion
 * file named in oPathExcludeFiles (a LIST of OBJ_STRING, in order; empty
 * names skipped) and then of the file-exclusion file pstrFileExclusions
 * (NULL or empty: none).  Unreadable files and bad lines only give
 * warnings.  FALSE (and no context) only without poContext or callback.
 * ptRootPath is not used.
 */
BooleanT FSUExcludeInitialize(void **poContext, const FSUNameT *ptRootPath, const char *pstrFileExclusions,
                              ListO oPathExcludeFiles, FSUExcludeWarningFnT pfnWarningCB, void *pvCookie);

/*
 * Adds one normalised path (runs of '/' already collapsed) to the tree.  A
 * final '/' makes it name directories (with bHonourTrailingDelimiter); with
 * bHonourTrailingDelimiter FALSE it names files, and directories too unless
 * bExpandEnvironment.  bRecurse makes the last element apply at any depth.
 * FALSE for an empty path, an invalid context, or an element whose pattern
 * cannot be compiled (then the tree is unchanged).
 */
BooleanT FSUExcludePath(void *oExcludeContext, const FSUNameT *ptPath, BooleanT bExpandEnvironment,
                        BooleanT bHonourTrailingDelimiter, BooleanT bRecurse);
/* Normalises ptPath as a path line (runs of '/' collapsed, a leading '/' needed), then FSUExcludePath. */
BooleanT FSUExcludeUnNormalizedPath(void *oExcludeContext, const FSUNameT *ptPath, BooleanT bExpandEnvironment,
                                    BooleanT bHonourTrailingDelimiter, BooleanT bRecurse);

/* The list that applies inside the absolute path ptRoot; FALSE and no list when no node applies. */
BooleanT FSUExcludeRootList(ListO *poList, void *oExcludeContext, const FSUNameT *ptRoot);
/* A new list holding only the root node (the list inside "/"). */
BooleanT FSUExcludeAbsRootList(ListO *poList, void *oExcludeContext);
/*
 * The list that applies inside the directory ptName whose parent's list is
 * oParentList; FALSE and no list when no node applies.  A NULL name (the
 * backup root itself) gives oParentList with one more reference.
 */
BooleanT FSUExcludeGetChildList(ListO *poList, void *oExcludeContext, ListO oParentList, const FSUNameT *ptName);
/* TRUE when the entry ptName of the directory whose list is oExclusionList is excluded; a NULL list excludes nothing. */
BooleanT FSUExcludeExcludedName(void *oExcludeContext, ListO oExclusionList, const FSUNameT *ptName,
                                BooleanT bIsDirectory);

/* Traces every node with its depth, flags and name, indented by twice the depth. */
void FSUExcludeDisplayTree(void *oExcludeContext);

/* TRUE when the element holds a '*' or '?' not taken literally by a '!'. */
BooleanT FSUExcludeIsWild(const FSUNameT *ptElement);

/* The release callback of FSUExcludeRegExpS: frees the compiled pattern. */
void FSUExcludeRegExpRelease(void *oRegExp);

#endif
