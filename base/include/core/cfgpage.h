/*
 * cfgpage.h - what the installation says about itself: the configuration
 * pages that the known configuration files define, the release name, the
 * framework's name for this machine, the host's names and addresses, and
 * the operating system's name, release and hardware.
 *
 * A configuration file defines a page with its stanza [Configurator]: the
 * keys "Page Name" (no name: no page), "Page Name Id" (the text number of
 * the page title, default 0) and "Add Scrollbars" (default false).  Only
 * the known files (CFG_KNOWN_FILES, names compared exactly) under
 * <home>/config are read, in the order of that list; several files may add
 * to one page.
 */
#ifndef KT_CORE_CFGPAGE_H
#define KT_CORE_CFGPAGE_H

#include <stddef.h>

#include "list.h"
#include "objbase.h"

/* The configuration files that may define pages, in the order they are read. */
#define CFG_KNOWN_FILES                                                                                            \
    { "configure.cfg", "estimator.cfg", "procmgr.cfg", "programs.cfg", "ketterow.cfg", "timeserver.cfg",           \
      "version.cfg" }

#define CFG_PAGE_STANZA "Configurator"
/* The page that remote configurators are not shown (compared ignoring case). */
#define CFG_UNSAFE_REMOTE_PAGE "encryption"
/* The release definition under the home: its first line names the release. */
#define CFG_RELEASE_FILE "RELEASEDEF"

/* One configuration page. */
#define CFG_PAGE_MAGIC 0xC9210640L
#define CFG_PAGE_DESCRIPTOR "s;i;o;b;"
typedef struct CfgPageS {
    char *pstrPageName;
    int32_t lPageNameId;  /* from the first file that named the page */
    ListO oFileNames;     /* OBJ_STRING: each contributing file, in the order read */
    BooleanT bScrollbars; /* from the first file that named the page */
} CfgPageS;
typedef CfgPageS *CfgPageO;
static_assert(sizeof(CfgPageS) == 32 && offsetof(CfgPageS, oFileNames) == 16, "CFG_PAGE layout");

/* The names and addresses of a host. */
#define HOST_DETAILS_MAGIC 0xC920964AL
#define HOST_DETAILS_DESCRIPTOR "o;o;"
typedef struct HostDetailsS {
    ListO oHostNames; /* OBJ_STRING: the official name, then the aliases */
    ListO oIpAddrs;   /* NET_ADDRESS */
} HostDetailsS;
typedef HostDetailsS *HostDetailsO;

/* ---- Pages --------------------------------------------------------------- */

/* A new LIST of CFG_PAGE, one per distinct page name; FALSE when the directory cannot be scanned. */
BooleanT CfgGetPages(ListO *poPageList);
/* CfgGetPages without the page CFG_UNSAFE_REMOTE_PAGE. */
BooleanT CfgGetSafeRemotePages(ListO *poPageList);
/* Directory-scan callback: appends an OBJ_STRING of a known file's name to the LIST in pCookie. */
BooleanT CfgIsConfigFile(const char *pstrRoot, const char *pstrFile, void *pCookie);
/* List-walk callback over file names: adds the file's page definition to the page LIST in pCookie. */
BooleanT CfgHasPageDef(void *pCookie, ListNodeO oNode);
/* List-search callback: TRUE for the CFG_PAGE whose name equals the text in pCookie exactly. */
BooleanT CfgFindPageName(void *pCookie, void *oObj);

/* ---- The installation and the host ---------------------------------------- */

/* A new copy of the first line of <home>/RELEASEDEF without its line feed. */
BooleanT CfgGetQuillboxVersion(char **ppstrVersion);
/* The machine's name in the framework: the library's own text, not a copy. */
BooleanT CfgGetQuillboxName(const char **ppstrName);
/* New HOST_DETAILS of the local host name. */
BooleanT CfgGetHostDetails(HostDetailsO *poDetails);
/* A new text naming the operating system, its release and version and the hardware; always TRUE. */
BooleanT CfgGetSystemVersion(char **ppstrSystem);
/* New copies of the system's name, release and hardware into each output that is not NULL. */
BooleanT CfgGetSystemVersionInfo(char **ppstrSystem, char **ppstrVersion, char **ppstrHardware);

#endif
