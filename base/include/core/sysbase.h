/*
 * sysbase.h - operating-system services of the base library: the local
 * machine name, sleeping, file-size limits, unit texts for byte counts,
 * environment variables, file status as an object, free disk space, and
 * signal handling with a nestable section in which SIGALRM is held.
 */
#ifndef KT_CORE_SYSBASE_H
#define KT_CORE_SYSBASE_H

#include <signal.h>
#include "file.h"
#include "qbtypes.h"

/* ---- Machine and process ---------------------------------------------- */

/* The cached machine name, owned by the library (callers never free it). */
const char *SysLocalMachineName();
BooleanT SysSetLocalMachineName(const char *pstrMachineName);
void SysSleep(long lSeconds);
BooleanT SysMaxFileLimit();
void SysSetLimits();
BooleanT SysSetLocale(const char *pstrLocale);
BooleanT SysIsDefaultLocale();

/* ---- Numbers and texts ------------------------------------------------ */

long SysConvertToMegs(int64 tValue);
BooleanT SysInt64ToUnitString(char **ppstrString, int64 tValue);
BooleanT SysIntegerToUnitString(char **ppstrString, long lValue);
int64 SysUnpackInt64(void *pBuffer);

/* ---- Environment ------------------------------------------------------ */

BooleanT SysSetEnvString(const char *pstrVariable, const char *pstrValue);
BooleanT SysSetEnvInteger(char *pstrVariable, long lValue);
BooleanT SysGetEnvString(char **ppstrResult, char *pstrVariable);
BooleanT SysGetEnvInteger(long *plResult, char *pstrVariable);

/* ---- File status and disk space --------------------------------------- */

/*
 * SYS_STAT: the file status record as an object.  Its fields keep the
 * widths of the object's descriptor (inode, device and times cut to 32 bits
 * where they leave the process); FileStat gives the whole values.
 */
#define SYS_STAT_MAGIC 0xC8550014L
#define SYS_STAT_DESCRIPTOR "I;I;i;i;i;i;i;i;i;i;i;i;i;i;"

typedef struct SysStatS {
    int64 llFileSize;
    int64 llBlockCount;
    int32_t lMode;
    int32_t lINode;
    int32_t lDeviceId;
    int32_t lRDev;
    int32_t lLinkCount;
    int32_t lUID;
    int32_t lGID;
    int32_t lBlockSize;
    int32_t tAccessed;
    int32_t tModified;
    int32_t tChangedStatus;
    int32_t lAttributes;
} SysStatS;
typedef SysStatS *SysStatO;
static_assert(sizeof(SysStatS) == 64, "SYS_STAT fields are 64 bytes");

BooleanT SysStat(const char *pstrName, SysStatO *poStat, BooleanT bThruLinks);
BooleanT SysStatHandle(SysStatO *poStat, FileHandleT tHandle);

typedef struct SysDiskSpaceS {
    int64 llTotalSpace;     /* bytes */
    int64 llFreeSpace;      /* bytes */
    int64 llAvailableSpace; /* bytes available to unprivileged users */
    long lPercent;          /* percent of the blocks that are free */
    long lFsId;             /* file-system id */
} SysDiskSpaceT;

/* Every field is written; a file system of fewer than 100 blocks gives zeros and the id. */
BooleanT SysGetDiskSpace(SysDiskSpaceT *ptDiskSpace, const char *pstrPath);

/* ---- Signals ---------------------------------------------------------- */

typedef sigset_t SigSetT;
typedef void (*SigHandlerFnT)(int);

/* Installs a handler (no flags, SIGALRM blocked while it runs); returns the previous one. */
SigHandlerFnT SigSet(int iSignal, SigHandlerFnT fnHandler);
SigHandlerFnT SigGet(int iSignal);
void SigIgnore(int iSignal);
void SigIgnoreAll();
void SigHold(int iSignal);
void SigRelease(int iSignal);
void SigHoldAll();
void SigHoldSet(SigSetT *ptSet);
void SigReleaseSet(SigSetT *ptSet);
/* Waits until a handler has run, with iSignal deliverable meanwhile; iSignal is unblocked afterwards. */
int SigPause(int iSignal);
/* A held section: SIGALRM is blocked from the outermost Stop to its Start. */
void SigNotifyStop();
void SigNotifyStart();
void SigEnteringHandler();
void SigLeavingHandler();
long SigErrorCode();
void SigCleanup();

/* ---- Seams to modules that are installed later ------------------------ */

/*
 * Catalog texts: the locale module installs its reader; until then the
 * built-in default text is used.  The reader gets the default and the
 * text number and returns the text to use (never NULL).
 */
typedef const char *(*SysCatalogTextFnT)(const char *pstrDefault, long lId);
void SysSetCatalogTextReader(SysCatalogTextFnT fnReader);
const char *SysCatalogText(const char *pstrDefault, long lId);

/*
 * Configuration string look-up (file, title, keyword, default): a new copy
 * of the value in *ppstrValue, freed by the caller.  The configuration
 * module installs its reader; until then the default is used.
 */
typedef BooleanT (*SysConfigStringFnT)(char **ppstrValue, const char *pstrFile, const char *pstrTitle,
                                       const char *pstrKeyword, const char *pstrDefault);
void SysSetConfigStringReader(SysConfigStringFnT fnReader);

/* ---- Module hooks ----------------------------------------------------- */

struct QuillboxContextS;
BooleanT SysInitialize();
BooleanT SysInitializeThread(struct QuillboxContextS *ptQbContext);
void SysReleaseThread(struct QuillboxContextS *ptQbContext);
BooleanT SigInitialize();
BooleanT SigInitializeThread(struct QuillboxContextS *ptQbContext);
void SigReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
