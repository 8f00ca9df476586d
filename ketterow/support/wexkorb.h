/*
 * wexkorb.h - the Korb support document: a small XML-like text about the
 * agent host and one backup (host name, operating system, release of the
 * installation, capacity of the local file systems, the filer's path and
 * the file-system type of the backed-up path, and a block of application
 * counters that are always zero on this platform).  The transfer server
 * writes it into a temporary file and sends that file in the stream.
 *
 * Plain functions: collectors fill one record, writers print one section
 * each, PopulateFileWithKORBData ties them together.  No state is kept
 * between calls.  Every value is escaped for XML (&, <, >, quotes; control
 * characters and bytes that are not UTF-8 as "\xNN"), so any path gives a
 * well-formed document.
 */
#ifndef KT_KETTEROW_WEXKORB_H
#define KT_KETTEROW_WEXKORB_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qbtypes.h"

typedef struct OS_INFO {
    char *pstrType;
    char *pstrVersion;
} OS_INFO;

typedef struct GRAK_INFO {
    char *pstrVersion;
} GRAK_INFO;

typedef struct CLIENT_INFO {
    char *pstrHostName;
    OS_INFO sOSInfo;
    GRAK_INFO sGRAKInfo;
    uint64_t ullStorage;
} CLIENT_INFO;

typedef struct BACKUP_INFO {
    char *pstrSecondaryPath;
    char *pstrType;
    char *pstrName;
    char *pstrVersion;
} BACKUP_INFO;

typedef struct MSSQL_INFO {
    uint64_t ullStorage;
    int32_t lInstance;
    int32_t lDatabase;
} MSSQL_INFO;
typedef struct MSEXCHANGE_INFO {
    uint64_t ullStorage;
    int32_t lStorageGroup;
    int32_t lDatabase;
} MSEXCHANGE_INFO;
typedef struct MSSHAREPOINT_INFO {
    uint64_t ullStorage;
    int32_t lStorageGroup;
    int32_t lDatabase;
} MSSHAREPOINT_INFO;
typedef struct ORACLE_INFO {
    uint64_t ullStorage;
    int32_t lInstance;
    int32_t lDatabase;
} ORACLE_INFO;
typedef struct HYPERV_INFO {
    uint64_t ullStorage;
    int32_t lVirtualMachine;
} HYPERV_INFO;
typedef struct VMWARE_INFO {
    uint64_t ullStorage;
    int32_t lVirtualMachine;
} VMWARE_INFO;

typedef struct APP_INFO {
    MSSQL_INFO sMSSQLInfo;
    MSEXCHANGE_INFO sMSEXCHANGEInfo;
    MSSHAREPOINT_INFO sMSSHAREPOINTInfo;
    ORACLE_INFO sORACLEInfo;
    HYPERV_INFO sHYPERVInfo;
    VMWARE_INFO sVMWAREInfo;
} APP_INFO;

typedef struct GRAK_KORB_INFO {
    CLIENT_INFO sCLIENTInfo;
    BACKUP_INFO sBACKUPInfo;
    APP_INFO sAPPInfo;
} GRAK_KORB_INFO;

/*
 * Gathers the facts and writes the document into pstrFileName (opened
 * without following a link, created 0600 or truncated).  FALSE, and no
 * file left behind, when a fact is missing or a write or the close fails.
 */
BooleanT PopulateFileWithKORBData(const char *pstrFileName, const char *pstrPrimaryPath, const char *pstrSecondaryPath);

BooleanT GetClientInformation(CLIENT_INFO *ptClient);
BooleanT GetOSInformation(OS_INFO *ptOS);
BooleanT GetGRAKInformation(GRAK_INFO *ptGrak);
BooleanT GetFileSystemStorage(uint64_t *pullStorage);
BooleanT GetBackupInformation(const char *pstrPrimaryPath, const char *pstrSecondaryPath, BACKUP_INFO *ptBackup);
BooleanT GetFileSystemBackupInformation(const char *pstrPrimaryPath, const char *pstrSecondaryPath,
                                        BACKUP_INFO *ptBackup);
BooleanT GetAppInformation(APP_INFO *ptApp);
BooleanT GetMSSQLInformation(MSSQL_INFO *pt);
BooleanT GetMSEXCHANGEInformation(MSEXCHANGE_INFO *pt);
BooleanT GetMSSHAREPOINTInformation(MSSHAREPOINT_INFO *pt);
BooleanT GetORACLEInformation(ORACLE_INFO *pt);
BooleanT GetHYPERVInformation(HYPERV_INFO *pt);
BooleanT GetVMWAREInformation(VMWARE_INFO *pt);

/* Writers: FALSE when the stream reports a write error. */
BooleanT PrintKORBData(GRAK_KORB_INFO *ptInfo, FILE *pFile);
BooleanT PrintCLIENTSection(CLIENT_INFO *ptClient, FILE *pFile);
BooleanT PrintOSSection(OS_INFO *ptOS, FILE *pFile);
BooleanT PrintGRAKSection(GRAK_INFO *ptGrak, FILE *pFile);
BooleanT PrintBACKUPSection(BACKUP_INFO *ptBackup, FILE *pFile);
BooleanT PrintAPPSection(APP_INFO *ptApp, FILE *pFile);
BooleanT PrintMSSQLSection(MSSQL_INFO *pt, FILE *pFile);
BooleanT PrintMSEXCHANGESection(MSEXCHANGE_INFO *pt, FILE *pFile);
BooleanT PrintMSSHAREPOINTSection(MSSHAREPOINT_INFO *pt, FILE *pFile);
BooleanT PrintORACLESection(ORACLE_INFO *pt, FILE *pFile);
BooleanT PrintHYPERVSection(HYPERV_INFO *pt, FILE *pFile);
BooleanT PrintVMWARESection(VMWARE_INFO *pt, FILE *pFile);

void FreeGRAKKORBInfo(GRAK_KORB_INFO *ptInfo);
/* List-search callback: equal device numbers, never for a number of 0 or below. */
BooleanT UnixMatchDeviceID(const long *plDevice, const long *plOther);

/* ---- pieces the tests reach directly ---- */

/* A value as it goes between tags. */
std::string WexKorbEscape(const char *pstrValue);

/* One mount point as the storage count sees it. */
struct WexKorbMountT {
    std::string strPath;
    long lType; /* PATH_MOUNT_... */
};
/* How the storage count looks at a mount path: its device (FALSE: cannot) and its capacity (FALSE: cannot). */
struct WexKorbProbeT {
    BooleanT (*pfnDevice)(const char *pstrPath, long *plDevice);
    BooleanT (*pfnCapacity)(const char *pstrPath, uint64_t *pullBytes);
};
/* Sums the capacity of the supported mount points, each device once. */
uint64_t WexKorbSumStorage(const std::vector<WexKorbMountT> &vMounts, const WexKorbProbeT &tProbe);

/*
 * The file-system type of the mount that holds a path, from mount-table
 * text in the format of /proc/self/mountinfo: the last entry with the
 * path's device (major:minor) whose mount point is the longest prefix of
 * the path.  FALSE when no entry fits or the text is malformed there.
 */
BooleanT WexKorbMountType(const void *pText, size_t nText, unsigned uMajor, unsigned uMinor, const std::string &strPath,
                          std::string *pstrType);

#endif
