/*
 * sysbase.cpp - the system services: the local machine name, sleeping,
 * file-size limits, unit texts for byte counts, environment variables, file
 * status objects and free disk space.  Signals live in sig.cpp.
 *
 * The machine name is cached once per process and owned here.  Until the
 * configuration and locale modules install their readers, the configured
 * machine name falls back to the node name and catalog texts to their
 * built-in defaults.
 */
#include "sysbase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include "context.h"
#include "mem.h"
#include "objbase.h"
#include "sysinternal.h"
#include "trace.h"

// Offers process-wide system services on top of POSIX calls and keeps the state they share: the
// cached machine name, the catalog and configuration readers, and the template for status objects.
// Texts go through the installed reader, with a built-in one standing in until another module
// installs its own or when NULL is installed. The machine name is worked out on the first request
// and then served from the cache until it is set explicitly or the configuration reader changes.
// Texts handed to callers through an output pointer are new copies in the default pool, while the
// machine name stays owned here.
KT_TRACE_MODULE("SYSTEM  ")

using ktsys::CopyToPool;

namespace {

/* The longest machine name kept from the node name. */
constexpr size_t kMachineNameMax = 63;

char *gpstrMachineName = nullptr;

/* Built on first use: this module starts before the object model. */
ObjTemplateT gtSysStatTemplate = nullptr;

// Turns a NULL default into an empty text, so callers such as UnitText can append the result
// without a check.
const char *DefaultCatalogText(const char *pstrDefault, long)
{
    return pstrDefault != nullptr ? pstrDefault : "";
}

// Returns FALSE even when it stores a value: the result tells whether the setting was found in a
// configuration, and here it never is. SysLocalMachineName therefore looks at the stored text and
// not at the result.
BooleanT DefaultConfigString(char **ppstrValue, const char *, const char *, const char *, const char *pstrDefault)
{
    if (ppstrValue == nullptr) {
        return FALSE;
    }
    *ppstrValue = pstrDefault != nullptr ? CopyToPool(pstrDefault, strlen(pstrDefault)) : nullptr;
    return FALSE;
}

SysCatalogTextFnT gfnCatalogText = DefaultCatalogText;
SysConfigStringFnT gfnConfigString = DefaultConfigString;

/* "<number> <unit>" for a byte count in the given unit texts. */
char *UnitText(int64 tValue, const char *pstrFormat, long lBytesId, long lKbytesId, long lMbytesId)
{
    int64 tShown;
    const char *pstrUnit;
    // The limits lie at ten units, so small values keep their precision: 10239 shows as "10239
    // bytes" and 10240 as "10 Kbytes". Negative values also end up here and are shown as bytes.
    if (tValue <= 10239) {
        tShown = tValue;
        pstrUnit = SysCatalogText("bytes", lBytesId);
    } else if (tValue <= 0x9FFFFF) {
        /* A started kilobyte counts whole. */
        tShown = tValue / 1024 + (tValue % 1024 != 0 ? 1 : 0);
        pstrUnit = SysCatalogText("Kbytes", lKbytesId);
    } else {
        // Rounds up like the kilobytes: 10485760 gives 10 and 10485761 gives 11. Testing the
        // remainder, instead of adding 1048575 before the division, cannot overflow near the
        // largest int64.
        tShown = tValue / 1048576 + (tValue % 1048576 != 0 ? 1 : 0);
        pstrUnit = SysCatalogText("Mbytes", lMbytesId);
    }
    char acNumber[32];
    // The format must expect exactly one long, since the value is cast to that type.
    snprintf(acNumber, sizeof acNumber, pstrFormat, static_cast<long>(tShown));
    std::string strText = std::string(acNumber) + " " + pstrUnit;
    return CopyToPool(strText);
}

} // namespace

void SysSetCatalogTextReader(SysCatalogTextFnT fnReader)
{
    gfnCatalogText = fnReader != nullptr ? fnReader : DefaultCatalogText;
}

const char *SysCatalogText(const char *pstrDefault, long lId)
{
    const char *pstrText = gfnCatalogText(pstrDefault, lId);
    // An installed reader may answer NULL for an unknown id; the built-in default then takes its
    // place.
    return pstrText != nullptr ? pstrText : DefaultCatalogText(pstrDefault, lId);
}

void SysSetConfigStringReader(SysConfigStringFnT fnReader)
{
    gfnConfigString = fnReader != nullptr ? fnReader : DefaultConfigString;
    /* The machine name is read again through the new reader. */
    if (gpstrMachineName != nullptr) {
        MemFree(gpstrMachineName);
    }
}

// Returns the cached text itself, not a copy. Callers must not free it, and must not keep it
// across a call that sets the name or replaces the configuration reader, as both free it.
const char *SysLocalMachineName()
{
    if (gpstrMachineName != nullptr) {
        return gpstrMachineName;
    }
    TraceMessageInline(1, 0, eTraceLevelLibVerbose, "Get machine name");
    struct utsname tName;
    std::string strNode;
    if (uname(&tName) == 0) {
        // The length is bounded by the array, so a node name that fills it without a terminator is
        // still read correctly.
        strNode.assign(tName.nodename, strnlen(tName.nodename, sizeof tName.nodename));
    }
    // Only the fallback is shortened, a node name of 70 characters to its first 63; a name from
    // the configuration is kept at full length.
    if (strNode.size() > kMachineNameMax) {
        strNode.resize(kMachineNameMax);
    }
    char *pstrConfigured = nullptr;
    gfnConfigString(&pstrConfigured, "configure.cfg", "Machine", "Name", strNode.c_str());
    char *pstrName = pstrConfigured != nullptr ? pstrConfigured : CopyToPool(strNode);
    /* The reader may have named the machine meanwhile; that name stays. */
    if (gpstrMachineName != nullptr) {
        MemFree(pstrName);
    } else {
        gpstrMachineName = pstrName;
    }
    return gpstrMachineName;
}

BooleanT SysSetLocalMachineName(const char *pstrMachineName)
{
    if (pstrMachineName == nullptr) {
        return FALSE;
    }
    // The copy is made before the old name is freed. A failed allocation thus leaves the old name
    // in place, and a caller may pass the pointer it got from SysLocalMachineName.
    char *pstrCopy = CopyToPool(pstrMachineName, strlen(pstrMachineName));
    if (pstrCopy == nullptr) {
        return FALSE;
    }
    if (gpstrMachineName != nullptr) {
        MemFree(gpstrMachineName);
    }
    gpstrMachineName = pstrCopy;
    return TRUE;
}

void SysSleep(long lSeconds)
{
    /* One select on no descriptors; a handled signal ends the wait early. */
    struct timeval tWait;
    // A negative time would make select fail with an error; it is taken as zero and the call
    // returns at once.
    tWait.tv_sec = lSeconds > 0 ? lSeconds : 0;
    tWait.tv_usec = 0;
    select(0, nullptr, nullptr, nullptr, &tWait);
}

BooleanT SysMaxFileLimit()
{
    TraceMessageInline(2, 0, eTraceLevelNormal, "Unlimiting file size limit");
    umask(0);
    struct rlimit tLimit;
    tLimit.rlim_cur = RLIM_INFINITY;
    tLimit.rlim_max = RLIM_INFINITY;
    // Raising the hard limit needs privilege, so an ordinary process with a finite hard limit gets
    // FALSE and keeps its old limits.
    return setrlimit(RLIMIT_FSIZE, &tLimit) == 0 ? TRUE : FALSE;
}

// Asks for the same unlimited file size as SysMaxFileLimit, but silently and without reporting a
// refusal; the limits then stay as they were.
void SysSetLimits()
{
    struct rlimit tLimit;
    if (getrlimit(RLIMIT_FSIZE, &tLimit) == 0) {
        tLimit.rlim_cur = RLIM_INFINITY;
        tLimit.rlim_max = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &tLimit);
    }
}

BooleanT SysSetLocale(const char *)
{
    return FALSE;
}

BooleanT SysIsDefaultLocale()
{
    return TRUE;
}

long SysConvertToMegs(int64 tValue)
{
    // Whole megabytes only, the rest is dropped: 1048575 gives 0 and 2097151 gives 1. UnitText
    // rounds up instead, so the two can differ by one for the same count.
    return static_cast<long>(tValue / 1048576);
}

BooleanT SysInt64ToUnitString(char **ppstrString, int64 tValue)
{
    if (ppstrString == nullptr) {
        return FALSE;
    }
    *ppstrString = UnitText(tValue, "%ld", 532, 533, 534);
    return TRUE;
}

BooleanT SysIntegerToUnitString(char **ppstrString, long lValue)
{
    if (ppstrString == nullptr) {
        return FALSE;
    }
    *ppstrString = UnitText(lValue, "%ld", 535, 536, 537);
    return TRUE;
}

// Reads exactly eight bytes, lowest first, whatever the byte order of the machine or the alignment
// of the buffer. NULL gives 0, which a caller cannot tell from a stored zero.
int64 SysUnpackInt64(void *pBuffer)
{
    if (pBuffer == nullptr) {
        return 0;
    }
    const ByteT *pBytes = static_cast<const ByteT *>(pBuffer);
    uint64 tValue = 0;
    // Starting at the highest byte, each step moves the earlier ones up by eight bits: the bytes
    // 01 02 followed by six zeros give 0x0201, which is 513. The shifts are done unsigned because
    // shifting into a sign bit is not portable.
    for (int i = 7; i >= 0; --i) {
        tValue = (tValue << 8) | pBytes[i];
    }
    return static_cast<int64>(tValue);
}

/*
 * The environment gets its own copy of the value (setenv), so a value that
 * is replaced later is not lost memory and the caller's text may go away.
 */
BooleanT SysSetEnvString(const char *pstrVariable, const char *pstrValue)
{
    if (pstrVariable == nullptr) {
        return FALSE;
    }
    // A NULL value sets the variable to an empty text and does not remove it. The last argument
    // makes setenv replace an existing value.
    return setenv(pstrVariable, pstrValue != nullptr ? pstrValue : "", 1) == 0 ? TRUE : FALSE;
}

BooleanT SysSetEnvInteger(char *pstrVariable, long lValue)
{
    char acValue[32];
    snprintf(acValue, sizeof acValue, "%ld", lValue);
    return SysSetEnvString(pstrVariable, acValue);
}

BooleanT SysGetEnvString(char **ppstrResult, char *pstrVariable)
{
    if (ppstrResult == nullptr || pstrVariable == nullptr) {
        return FALSE;
    }
    const char *pstrValue = getenv(pstrVariable);
    if (pstrValue == nullptr) {
        return FALSE;
    }
    // The text from getenv belongs to the environment and may change with a later setenv, so the
    // caller gets a copy of its own to free. Every failure leaves the caller's variable untouched.
    char *pstrCopy = CopyToPool(pstrValue, strlen(pstrValue));
    if (pstrCopy == nullptr) {
        return FALSE;
    }
    *ppstrResult = pstrCopy;
    return TRUE;
}

BooleanT SysGetEnvInteger(long *plResult, char *pstrVariable)
{
    if (plResult == nullptr || pstrVariable == nullptr) {
        return FALSE;
    }
    const char *pstrValue = getenv(pstrVariable);
    if (pstrValue == nullptr) {
        return FALSE;
    }
    long lValue = 0;
    // An unset variable gives FALSE, but one that is set and not a number gives TRUE with 0: " 42"
    // reads as 42, "42x" as 0.
    if (!ktsys::ParseLong(pstrValue, &lValue)) {
        lValue = 0;
    }
    *plResult = lValue;
    return TRUE;
}

namespace {

/* A new SYS_STAT object holding a status record, the wide values cut to the object's fields. */
SysStatO NewSysStat(const FileStatT &tStat)
{
    if (gtSysStatTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtSysStatTemplate, static_cast<long>(sizeof(SysStatS)), SYS_STAT_MAGIC,
                                  SYS_STAT_DESCRIPTOR, nullptr);
    }
    if (gtSysStatTemplate == nullptr) {
        return nullptr;
    }
    auto *oStat = static_cast<SysStatO>(ObjTemplateNewInstanceFromPool(gtSysStatTemplate, MemGetDefaultPoolId()));
    if (oStat == nullptr) {
        return nullptr;
    }
    // Size and block count keep their full width; the fields below are cut to 32 bits. Inode or
    // device numbers that differ only in higher bits therefore look equal in the object.
    oStat->llFileSize = tStat.llFileSize;
    oStat->llBlockCount = tStat.llBlockCount;
    oStat->lMode = static_cast<int32_t>(tStat.lMode);
    oStat->lINode = static_cast<int32_t>(tStat.lINode);
    oStat->lDeviceId = static_cast<int32_t>(tStat.lDeviceId);
    oStat->lRDev = static_cast<int32_t>(tStat.lRDev);
    oStat->lLinkCount = static_cast<int32_t>(tStat.lLinkCount);
    oStat->lUID = static_cast<int32_t>(tStat.lUID);
    oStat->lGID = static_cast<int32_t>(tStat.lGID);
    oStat->lBlockSize = static_cast<int32_t>(tStat.lBlockSize);
    oStat->tAccessed = static_cast<int32_t>(tStat.tAccessed);
    oStat->tModified = static_cast<int32_t>(tStat.tModified);
    oStat->tChangedStatus = static_cast<int32_t>(tStat.tChangedStatus);
    oStat->lAttributes = static_cast<int32_t>(tStat.lAttributes);
    return oStat;
}

} // namespace

BooleanT SysStat(const char *pstrName, SysStatO *poStat, BooleanT bThruLinks)
{
    FileStatT tStat;
    if (!FileStat(&tStat, pstrName, bThruLinks)) {
        return FALSE;
    }
    // Without an output pointer the call is a plain test whether the status can be read, and no
    // object is built.
    if (poStat == nullptr) {
        return TRUE;
    }
    SysStatO oStat = NewSysStat(tStat);
    if (oStat == nullptr) {
        return FALSE;
    }
    *poStat = oStat;
    return TRUE;
}

BooleanT SysStatHandle(SysStatO *poStat, FileHandleT tHandle)
{
    FileStatT tStat;
    if (poStat == nullptr || !FileStatHandle(&tStat, tHandle)) {
        return FALSE;
    }
    SysStatO oStat = NewSysStat(tStat);
    if (oStat == nullptr) {
        return FALSE;
    }
    *poStat = oStat;
    return TRUE;
}

BooleanT SysGetDiskSpace(SysDiskSpaceT *ptDiskSpace, const char *pstrPath)
{
    if (ptDiskSpace == nullptr || pstrPath == nullptr || pstrPath[0] == '\0') {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Null parameters supplied, %p = ptDiskSpace, %p = pstrPath",
                           static_cast<void *>(ptDiskSpace), static_cast<const void *>(pstrPath));
        return FALSE;
    }
    struct statvfs tInfo;
    if (statvfs(pstrPath, &tInfo) != 0) {
        // Keeps errno before tracing, which may change it. The trace reports the kept value, and
        // the caller finds the same errno after the return.
        ktsys::ErrnoKeeper tKeep;
        TraceMessageInline(4, tKeep.Value(), eTraceLevelAlways, "Failed to statvfs '%s'", pstrPath);
        return FALSE;
    }
    ptDiskSpace->lFsId = static_cast<long>(tInfo.f_fsid);
    // Below 100 blocks the divisor of the percentage would be zero. Such a file system is reported
    // with an id and all sizes zero, and still counts as success.
    if (tInfo.f_blocks < 100) {
        ptDiskSpace->lPercent = 0;
        ptDiskSpace->llTotalSpace = 0;
        ptDiskSpace->llFreeSpace = 0;
        ptDiskSpace->llAvailableSpace = 0;
        return TRUE;
    }
    // The free share, not the used one: 250 free of 1000 blocks is 250 / 10 = 25. Dividing the
    // total first avoids a large product.
    ptDiskSpace->lPercent = static_cast<long>(tInfo.f_bfree / (tInfo.f_blocks / 100));
    // The block counts of statvfs are in units of f_frsize; f_bsize serves only when that is not
    // filled in. With 4096, 1000 blocks make 4096000 bytes.
    uint64 tBlockSize = tInfo.f_frsize != 0 ? tInfo.f_frsize : tInfo.f_bsize;
    ptDiskSpace->llTotalSpace = static_cast<int64>(static_cast<uint64>(tInfo.f_blocks) * tBlockSize);
    ptDiskSpace->llFreeSpace = static_cast<int64>(static_cast<uint64>(tInfo.f_bfree) * tBlockSize);
    // Blocks open to unprivileged users, which can be fewer than the free ones when the file
    // system holds a reserve.
    ptDiskSpace->llAvailableSpace = static_cast<int64>(static_cast<uint64>(tInfo.f_bavail) * tBlockSize);
    return TRUE;
}

BooleanT SysInitialize()
{
    return TRUE;
}

BooleanT SysInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void SysReleaseThread(QuillboxContextT *ptQbContext)
{
    TraceMessageInline(5, 0, eTraceLevelLibVerbose, "SysReleaseThread(%p)", static_cast<void *>(ptQbContext));
    if (ptQbContext != nullptr && ptQbContext->sSys.pstrErrorString != nullptr) {
        MemFree(ptQbContext->sSys.pstrErrorString);
    }
    TraceMessageInline(6, 0, eTraceLevelLibVerbose, "exiting SysReleaseThread(%p)", static_cast<void *>(ptQbContext));
}
