/*
 * wexkorb.cpp - the Korb support document (see wexkorb.h): the collectors,
 * the section writers and the entry point.
 */
#include "wexkorb.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "cfgpage.h"
#include "coding.h"
#include "list.h"
#include "mem.h"
#include "net.h"
#include "path.h"
#include "strbase.h"
#include "trace.h"

// Gathers facts about the host, the installed version, the mounted storage and one backed-up path
// into a single record, then prints that record as an indented XML document. The entry point
// zeroes the record, runs the collectors, prints into memory for the trace and, when all
// collectors succeeded, prints again into the target file. The record owns its strings, which are
// released together at the end. Collectors and writers report success as a boolean and trace what
// failed.
KT_TRACE_MODULE("WEXKORB")

namespace {

// A null source gives null, so a field stays null when there is nothing to copy. The copy is
// released through Free below.
char *Copy(const char *pstr) { return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr; }

// Resetting the pointer lets the same field be passed twice: GetClientInformation frees its
// strings when it fails, and FreeGRAKKORBInfo later walks the same fields again.
void Free(char **ppstr)
{
    if (*ppstr != nullptr) {
        MemFree(*ppstr);
        *ppstr = nullptr;
    }
}

/* A storage value in whole gibibytes, as a signed 32-bit number. */
long Gigabytes(uint64_t ull) { return static_cast<long>(static_cast<int32_t>(ull >> 30)); }

/* One line: tabs, the text with its value in place of the one %s or %ld, a line feed. */
bool Line(FILE *pFile, int iTabs, const char *pstrOpen, const std::string &strValue = std::string(),
          const char *pstrClose = "")
{
    // The line is built whole and written by one call, so a short count reveals the loss of any
    // part. An error that appears only when the stream is flushed is left to the later ferror and
    // fclose checks.
    std::string str(static_cast<size_t>(iTabs), '\t');
    str += pstrOpen;
    str += strValue;
    str += pstrClose;
    str += '\n';
    return fwrite(str.data(), 1, str.size(), pFile) == str.size();
}

// A null value prints as the word (null) and an empty one as an empty element, so a field that was
// never filled can be told from a blank one.
bool Text(FILE *pFile, int iTabs, const char *pstrTag, const char *pstrValue)
{
    std::string strOpen = std::string("<") + pstrTag + ">";
    std::string strClose = std::string("</") + pstrTag + ">";
    return Line(pFile, iTabs, strOpen.c_str(), pstrValue != nullptr ? WexKorbEscape(pstrValue) : "(null)",
                strClose.c_str());
}

// The unit goes inside the element right after the digits, so 12 with the unit " GB" reads 12 GB.
// The unit is not escaped and must not contain markup characters.
bool Number(FILE *pFile, int iTabs, const char *pstrTag, long lValue, const char *pstrUnit = "")
{
    std::string strOpen = std::string("<") + pstrTag + ">";
    std::string strClose = std::string(pstrUnit) + "</" + pstrTag + ">";
    return Line(pFile, iTabs, strOpen.c_str(), std::to_string(lValue), strClose.c_str());
}

/* An application block: its storage and its counters by tag. */
BooleanT AppBlock(FILE *pFile, const char *pstrTag, uint64_t ullStorage,
                  std::initializer_list<std::pair<const char *, int32_t>> lCounters)
{
    // The application writers test only their record and pass the stream on, so a null stream is
    // caught here.
    if (pFile == nullptr) {
        return FALSE;
    }
    bool b = Line(pFile, 2, (std::string("<") + pstrTag + ">").c_str());
    // In each step the write stands before the && so that it runs even after an earlier failure,
    // while b still remembers that failure. With b first, the short circuit would drop the rest of
    // the block and its closing tag. The other section writers use the same pattern.
    b = Number(pFile, 3, "storage", Gigabytes(ullStorage), " GB") && b;
    for (const auto &[pstrName, lValue] : lCounters) {
        b = Number(pFile, 3, pstrName, lValue) && b;
    }
    b = Line(pFile, 2, (std::string("</") + pstrTag + ">").c_str()) && b;
    return b ? TRUE : FALSE;
}

BooleanT Invalid(const void *p)
{
    TraceMessageInline(1, 0, eTraceLevelAlways, "Invalid parameter supplied (%p)", p);
    return FALSE;
}

// On failure *plDevice is left alone and errno still holds the reason, which WexKorbSumStorage
// traces. stat follows a symbolic link, so the device is that of the target.
BooleanT DeviceOf(const char *pstrPath, long *plDevice)
{
    struct stat t {};
    if (stat(pstrPath, &t) != 0) {
        return FALSE;
    }
    *plDevice = static_cast<long>(t.st_dev);
    return TRUE;
}

// Gives the total size, not the free or used part: 262144 fragments of 4096 bytes are 1073741824
// bytes, which Gigabytes turns into 1. When the fragment size is 0 the block size is used instead.
BooleanT CapacityOf(const char *pstrPath, uint64_t *pullBytes)
{
    struct statvfs t {};
    if (statvfs(pstrPath, &t) != 0) {
        TraceMessageInline(2, errno, eTraceLevelAlways, "statvfs64 (AIX: statvfs) failed for '%s' (%ld)", pstrPath,
                           static_cast<long>(errno));
        return FALSE;
    }
    /* f_blocks counts fragments of f_frsize bytes. */
    uint64_t ullUnit = t.f_frsize != 0 ? t.f_frsize : t.f_bsize;
    *pullBytes = ullUnit * static_cast<uint64_t>(t.f_blocks);
    TraceMessageInline(3, 0, eTraceLevelNormal, "Block Size: %ld, Block Count: %lld", static_cast<long>(ullUnit),
                       static_cast<long long>(t.f_blocks));
    return TRUE;
}

/* Next space-separated field of a mount-table line. */
bool Field(kt::KtReader *pr, size_t nEnd, std::string *pstr)
{
    pstr->clear();
    // nEnd is the end of the current line, so a field cannot run into the next one. Leading blanks
    // are skipped and the blank that ends a field is consumed, which leaves the reader ready for
    // the next call. The last field of a line has no blank after it and ends at nEnd.
    while (pr->Offset() < nEnd) {
        const uint8_t *p = pr->Take(1);
        if (p == nullptr) {
            return false;
        }
        if (*p == ' ') {
            if (!pstr->empty()) {
                return true;
            }
            continue;
        }
        pstr->push_back(static_cast<char>(*p));
    }
    return !pstr->empty();
}

/* The table's octal escapes (\040 for a blank and so on) undone. */
std::string Unescape(const std::string &str)
{
    std::string strOut;
    for (size_t n = 0; n < str.size(); ++n) {
        // An escape needs three octal digits after the backslash, the first at most 3, so that its
        // value fits in one byte. Any other backslash is copied as it stands.
        if (str[n] == '\\' && n + 3 < str.size() && str[n + 1] >= '0' && str[n + 1] <= '3' && str[n + 2] >= '0' && str[n + 2] <= '7' && str[n + 3] >= '0' &&
            str[n + 3] <= '7') {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank; for \134 it is 64 + 24 + 4 = 92,
            // the backslash. Skipping the digits keeps a decoded backslash from starting another
            // escape.
            strOut.push_back(static_cast<char>((str[n + 1] - '0') * 64 + (str[n + 2] - '0') * 8 + (str[n + 3] - '0')));
            n += 3;
        } else {
            strOut.push_back(str[n]);
        }
    }
    return strOut;
}

bool UnderMount(const std::string &strPath, const std::string &strMount)
{
    // The root needs its own case: the general test would look for a second slash right after the
    // first, which /home does not have.
    if (strMount == "/") {
        return !strPath.empty() && strPath[0] == '/';
    }
    // The prefix has to end at a component boundary, so /data holds /data and /data/x but not
    // /database.
    return strPath.compare(0, strMount.size(), strMount) == 0 &&
           (strPath.size() == strMount.size() || strPath[strMount.size()] == '/');
}

/* Length of a valid UTF-8 sequence at p (at most n bytes), 0 when none. */
size_t Utf8Length(const unsigned char *p, size_t n)
{
    size_t nLength = *p >= 0xF0 && *p <= 0xF4 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC2 && *p <= 0xDF ? 2 : 0;
    // The length is checked before any following byte is read, so a string cut off in the middle
    // of a character gives 0 instead of a read past its end.
    if (nLength == 0 || nLength > n) {
        return 0;
    }
    for (size_t i = 1; i < nLength; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    /* Overlong, surrogate and out-of-range forms. */
    if ((nLength == 3 && ((*p == 0xE0 && p[1] < 0xA0) || (*p == 0xED && p[1] >= 0xA0))) ||
        (nLength == 4 && ((*p == 0xF0 && p[1] < 0x90) || (*p == 0xF4 && p[1] >= 0x90)))) {
        // The bytes E0 80 80 (overlong), ED A0 80 (a surrogate) and F4 90 80 80 (above U+10FFFF)
        // have well-formed continuation bytes and are turned away only here.
        return 0;
    }
    return nLength;
}

} // namespace

std::string WexKorbEscape(const char *pstrValue)
{
    std::string strOut;
    if (pstrValue == nullptr) {
        return strOut;
    }
    // The bytes are viewed as unsigned because a signed char would make 0xC3 negative, and the
    // tests against 0x20 and 0x80 would then go wrong.
    const auto *p = reinterpret_cast<const unsigned char *>(pstrValue);
    size_t n = strlen(pstrValue);
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        const char *pstrEntity = c == '&'    ? "&amp;"
                                 : c == '<'  ? "&lt;"
                                 : c == '>'  ? "&gt;"
                                 : c == '"'  ? "&quot;"
                                 : c == '\'' ? "&apos;"
                                             : nullptr;
        if (pstrEntity != nullptr) {
            strOut += pstrEntity;
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            strOut.push_back(static_cast<char>(c));
            ++i;
        } else if (size_t nLength = c >= 0x80 ? Utf8Length(p + i, n - i) : 0; nLength != 0) {
            // A multi-byte character is copied whole and skipped whole, so its continuation bytes
            // are not met again as stray ones.
            strOut.append(pstrValue + i, nLength);
            i += nLength;
        } else {
            /* Control characters and stray bytes: XML 1.0 has no form for most of them. */
            char ac[8];
            // A line feed inside a value becomes the four characters \x0A, so a value cannot split
            // its line. The traced copy of the document is cut at line feeds and depends on this.
            snprintf(ac, sizeof ac, "\\x%02X", c);
            strOut += ac;
            ++i;
        }
    }
    return strOut;
}

// Adds each recognised device once, however often it is mounted. With device 5 of 10 GB at /a and
// /b and device 6 of 20 GB at /c, the sum is 30 GB. The device and capacity calls come in through
// tProbe, so the counting rule does not depend on the real system calls.
uint64_t WexKorbSumStorage(const std::vector<WexKorbMountT> &vMounts, const WexKorbProbeT &tProbe)
{
    uint64_t ullTotal = 0;
    std::vector<long> vCounted;
    for (const WexKorbMountT &t : vMounts) {
        TraceMessageInline(4, 0, eTraceLevelNormal, "Processing mount point '%s'", t.strPath.c_str());
        long lDevice = 0;
        // A mount that cannot be examined is left out and the others are still counted, so the
        // total may be too low without the function reporting it.
        if (!tProbe.pfnDevice(t.strPath.c_str(), &lDevice)) {
            TraceMessageInline(5, errno, eTraceLevelAlways, "Failed to stat '%s'", t.strPath.c_str());
            continue;
        }
        bool bSeen = false;
        for (long l : vCounted) {
            bSeen = bSeen || UnixMatchDeviceID(&lDevice, &l);
        }
        if (t.lType != PATH_MOUNT_SUPPORTED || bSeen) {
            TraceMessageInline(6, 0, eTraceLevelNormal, "Skipping mount point '%s'", t.strPath.c_str());
            continue;
        }
        uint64_t ullBytes = 0;
        if (!tProbe.pfnCapacity(t.strPath.c_str(), &ullBytes)) {
            continue;
        }
        // A device is remembered only once its capacity has been added. If it was first met under
        // an unsupported type, or its capacity call failed, a later supported mount of the same
        // device can still supply it.
        vCounted.push_back(lDevice);
        ullTotal += ullBytes;
    }
    return ullTotal;
}

// Looks through the mount-table text for lines whose device and mount point both fit the path, and
// takes the type from the one with the longest mount point. *pstrType is written only on a match
// and keeps its old content when the result is FALSE.
BooleanT WexKorbMountType(const void *pText, size_t nText, unsigned uMajor, unsigned uMinor, const std::string &strPath,
                          std::string *pstrType)
{
    if (pstrType == nullptr) {
        return FALSE;
    }
    kt::KtReader r(pText, nText);
    const auto *pb = static_cast<const uint8_t *>(pText);
    // Devices are compared as text in the form the table uses, so major 8 and minor 2 become 8:2.
    std::string strDevice = std::to_string(uMajor) + ":" + std::to_string(uMinor);
    size_t nBest = 0;
    bool bFound = false;
    while (r.Ok() && !r.AtEnd()) {
        size_t nStart = r.Offset();
        size_t nEnd = nStart;
        while (nEnd < nText && pb[nEnd] != '\n') {
            ++nEnd;
        }
        /* id parent major:minor root mount-point options [optional...] - type source super-options */
        std::string astr[5];
        bool bOk = true;
        // These five fields are required. A line with fewer clears bOk, is ignored, and the search
        // goes on with the next line.
        for (auto &str : astr) {
            bOk = bOk && Field(&r, nEnd, &str);
        }
        std::string strField;
        std::string strType;
        // The number of optional fields varies, so fields are passed over until the lone hyphen,
        // and the one after it is the type. In "25 1 8:2 / /data rw shared:3 - ext4 /dev/sdb1 rw",
        // astr[2] is 8:2 and astr[4] is /data; rw and shared:3 are skipped and ext4 is taken.
        while (bOk && Field(&r, nEnd, &strField)) {
            if (strField == "-") {
                bOk = Field(&r, nEnd, &strType);
                break;
            }
        }
        if (bOk && !strType.empty() && astr[2] == strDevice) {
            std::string strMount = Unescape(astr[4]);
            // For /data/x with the same device at / and /data, the lengths 1 and 5 make /data win.
            // Two fitting lines of equal length name the same mount point, and >= then lets the
            // later line replace the earlier one.
            if (UnderMount(strPath, strMount) && (!bFound || strMount.size() >= nBest)) {
                nBest = strMount.size();
                *pstrType = Unescape(strType);
                bFound = true;
            }
        }
        // The reader may have stopped anywhere in the line, so it is placed just behind the line
        // feed, or at the end of the text when the last line has none.
        if (!r.Seek(nEnd < nText ? nEnd + 1 : nText)) {
            break;
        }
    }
    return bFound ? TRUE : FALSE;
}

BooleanT UnixMatchDeviceID(const long *plDevice, const long *plOther)
{
    // A first device of 0 or less matches nothing, not even an equal number. Only the first
    // argument is tested this way.
    if (plOther == nullptr || plDevice == nullptr || *plDevice <= 0) {
        return FALSE;
    }
    TraceMessageInline(7, 0, eTraceLevelVerbose, "Comaring devices '%ld' and '%ld'", *plDevice, *plOther);
    return *plDevice == *plOther ? TRUE : FALSE;
}

/* ---- collectors ---- */

BooleanT GetOSInformation(OS_INFO *ptOS)
{
    if (ptOS == nullptr) {
        return Invalid(ptOS);
    }
    struct utsname t {};
    if (uname(&t) != 0) {
        TraceMessageInline(8, errno, eTraceLevelAlways, "uname failed (%ld)", static_cast<long>(errno));
        return FALSE;
    }
    ptOS->pstrType = Copy(t.sysname);
    ptOS->pstrVersion = Copy(t.release);
    // When one copy fails the other remains in the record; GetClientInformation frees it on its
    // failure path.
    return ptOS->pstrType != nullptr && ptOS->pstrVersion != nullptr ? TRUE : FALSE;
}

BooleanT GetGRAKInformation(GRAK_INFO *ptGrak)
{
    if (ptGrak == nullptr) {
        return Invalid(ptGrak);
    }
    // Success without a string counts as a failure too. The field is cleared so that the clean-up
    // does not free a value left behind by a failed call.
    if (!CfgGetQuillboxVersion(&ptGrak->pstrVersion) || ptGrak->pstrVersion == nullptr) {
        ptGrak->pstrVersion = nullptr;
        TraceMessageInline(9, 0, eTraceLevelAlways, "Failed to get GRAK Version");
        return FALSE;
    }
    return TRUE;
}

BooleanT GetFileSystemStorage(uint64_t *pullStorage)
{
    if (pullStorage == nullptr) {
        return Invalid(pullStorage);
    }
    ListO oMounts = nullptr;
    BooleanT bOk = PathUnixMountPoints(&oMounts, nullptr);
    std::vector<WexKorbMountT> vMounts;
    // The list is emptied and released before bOk is examined, so a list handed back by a failed
    // call is not leaked. Each name is copied into the vector before its mount object is released.
    if (oMounts != nullptr) {
        PathKtMountPointO oMount = nullptr;
        while (ListPopFirstItem(oMounts, &oMount)) {
            if (oMount != nullptr && oMount->pstrName != nullptr) {
                vMounts.push_back({oMount->pstrName, static_cast<long>(oMount->lType)});
            }
            if (oMount != nullptr) {
                ObjRelease(oMount);
            }
            oMount = nullptr;
        }
        ObjRelease(oMounts);
    }
    if (!bOk) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to get mount points");
        TraceMessageInline(11, 0, eTraceLevelAlways, "Failed to get total storage on system");
        return FALSE;
    }
    *pullStorage = WexKorbSumStorage(vMounts, {DeviceOf, CapacityOf});
    TraceMessageInline(12, 0, eTraceLevelNormal, "Total file system storage:%lld bytes",
                       static_cast<long long>(*pullStorage));
    return TRUE;
}

BooleanT GetClientInformation(CLIENT_INFO *ptClient)
{
    if (ptClient == nullptr) {
        return Invalid(ptClient);
    }
    char acHost[1024] = {};
    if (!NetGetLocalHostName(acHost, sizeof acHost)) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Failed to get hostname");
        return FALSE;
    }
    ptClient->pstrHostName = Copy(acHost);
    // The chain stops at the first failure, so later fields may never be set. The caller must
    // therefore pass a zeroed record, or the Free calls below would be given stray pointers.
    bool bOk = ptClient->pstrHostName != nullptr && GetOSInformation(&ptClient->sOSInfo) &&
               GetGRAKInformation(&ptClient->sGRAKInfo) && GetFileSystemStorage(&ptClient->ullStorage);
    if (!bOk) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "Failed to get all client information");
        Free(&ptClient->pstrHostName);
        Free(&ptClient->sOSInfo.pstrType);
        Free(&ptClient->sOSInfo.pstrVersion);
        Free(&ptClient->sGRAKInfo.pstrVersion);
        return FALSE;
    }
    TraceMessageInline(15, 0, eTraceLevelNormal, "Successfully got client information");
    return TRUE;
}

BooleanT GetFileSystemBackupInformation(const char *pstrPrimaryPath, const char *pstrSecondaryPath,
                                        BACKUP_INFO *ptBackup)
{
    if (pstrPrimaryPath == nullptr || pstrSecondaryPath == nullptr || ptBackup == nullptr) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Invalid parameter(s) supplied");
        return FALSE;
    }
    struct statvfs tVfs {};
    struct stat tStat {};
    if (statvfs(pstrPrimaryPath, &tVfs) != 0 || stat(pstrPrimaryPath, &tStat) != 0) {
        TraceMessageInline(17, errno, eTraceLevelAlways, "statvfs failed for '%s' (%ld)", pstrPrimaryPath,
                           static_cast<long>(errno));
        return FALSE;
    }
    /* The mount table names the type; its text is read whole (it is a few kilobytes). */
    std::string strTable;
    if (FILE *pTable = fopen(PATH_MOUNT_TABLE, "re"); pTable != nullptr) {
        char ac[4096];
        size_t n;
        // Reading ends at the end of the table, or with the first chunk that finds 16 << 20 =
        // 16777216 bytes already collected.
        while ((n = fread(ac, 1, sizeof ac, pTable)) > 0 && strTable.size() < (16u << 20)) {
            strTable.append(ac, n);
        }
        fclose(pTable);
    }
    // The table lists absolute mount points, so links and relative parts of the path have to be
    // resolved before the prefix comparison can work. If that fails, the path is tried as given.
    char *pstrReal = realpath(pstrPrimaryPath, nullptr);
    std::string strType;
    bool bType = WexKorbMountType(strTable.data(), strTable.size(), major(tStat.st_dev), minor(tStat.st_dev),
                                  pstrReal != nullptr ? pstrReal : pstrPrimaryPath, &strType) != FALSE;
    // The string comes from the C library's malloc, so it goes back through free and not MemFree.
    // Null is accepted.
    free(pstrReal);
    if (!bType) {
        TraceMessageInline(18, 0, eTraceLevelAlways, "No mount table entry holds '%s'", pstrPrimaryPath);
        return FALSE;
    }
    // Nothing is stored until the last check has passed, so a FALSE result leaves the record as it
    // was. The file system type, such as ext4, goes into pstrName, while pstrType holds a fixed
    // word.
    ptBackup->pstrSecondaryPath = Copy(pstrSecondaryPath);
    ptBackup->pstrType = Copy("Filesystem");
    ptBackup->pstrName = Copy(strType.c_str());
    ptBackup->pstrVersion = Copy("unknown");
    return TRUE;
}

// Every path is described as a file-system backup; no other kind is selected here.
BooleanT GetBackupInformation(const char *pstrPrimaryPath, const char *pstrSecondaryPath, BACKUP_INFO *ptBackup)
{
    if (pstrPrimaryPath == nullptr || pstrSecondaryPath == nullptr || ptBackup == nullptr) {
        TraceMessageInline(19, 0, eTraceLevelAlways, "Invalid parameter(s) supplied (%p, %p, %p)", pstrPrimaryPath,
                           pstrSecondaryPath, static_cast<void *>(ptBackup));
        return FALSE;
    }
    return GetFileSystemBackupInformation(pstrPrimaryPath, pstrSecondaryPath, ptBackup);
}

/* No application data is gathered on this platform: every record stays zero. */
BooleanT GetMSSQLInformation(MSSQL_INFO *) { return TRUE; }
BooleanT GetMSEXCHANGEInformation(MSEXCHANGE_INFO *) { return TRUE; }
BooleanT GetMSSHAREPOINTInformation(MSSHAREPOINT_INFO *) { return TRUE; }
BooleanT GetORACLEInformation(ORACLE_INFO *) { return TRUE; }
BooleanT GetHYPERVInformation(HYPERV_INFO *) { return TRUE; }
BooleanT GetVMWAREInformation(VMWARE_INFO *) { return TRUE; }

BooleanT GetAppInformation(APP_INFO *ptApp)
{
    if (ptApp == nullptr) {
        return Invalid(ptApp);
    }
    bool b = GetMSSQLInformation(&ptApp->sMSSQLInfo);
    // The call stands before the ||, so all six collectors run whatever the earlier ones returned,
    // and a single TRUE is enough for the result.
    b = GetMSEXCHANGEInformation(&ptApp->sMSEXCHANGEInfo) || b;
    b = GetMSSHAREPOINTInformation(&ptApp->sMSSHAREPOINTInfo) || b;
    b = GetORACLEInformation(&ptApp->sORACLEInfo) || b;
    b = GetHYPERVInformation(&ptApp->sHYPERVInfo) || b;
    b = GetVMWAREInformation(&ptApp->sVMWAREInfo) || b;
    return b ? TRUE : FALSE;
}

/* ---- writers ---- */

BooleanT PrintOSSection(OS_INFO *ptOS, FILE *pFile)
{
    if (ptOS == nullptr || pFile == nullptr) {
        return Invalid(ptOS);
    }
    bool b = Line(pFile, 2, "<os>");
    b = Text(pFile, 3, "type", ptOS->pstrType) && b;
    b = Text(pFile, 3, "version", ptOS->pstrVersion) && b;
    b = Line(pFile, 2, "</os>") && b;
    return b ? TRUE : FALSE;
}

BooleanT PrintGRAKSection(GRAK_INFO *ptGrak, FILE *pFile)
{
    if (ptGrak == nullptr || pFile == nullptr) {
        return Invalid(ptGrak);
    }
    bool b = Line(pFile, 2, "<grak>");
    b = Text(pFile, 3, "version", ptGrak->pstrVersion) && b;
    b = Line(pFile, 2, "</grak>") && b;
    return b ? TRUE : FALSE;
}

BooleanT PrintCLIENTSection(CLIENT_INFO *ptClient, FILE *pFile)
{
    if (ptClient == nullptr || pFile == nullptr) {
        return Invalid(ptClient);
    }
    // Each writer fixes its own depth: the client tag has one tab, its direct values and the
    // nested os and grak tags two, and the values inside those three. Moving a section means
    // changing its tab counts.
    bool b = Line(pFile, 1, "<client>");
    b = Text(pFile, 2, "hostname", ptClient->pstrHostName) && b;
    b = PrintOSSection(&ptClient->sOSInfo, pFile) && b;
    b = PrintGRAKSection(&ptClient->sGRAKInfo, pFile) && b;
    b = Number(pFile, 2, "storage", Gigabytes(ptClient->ullStorage), " GB") && b;
    b = Line(pFile, 1, "</client>") && b;
    return b ? TRUE : FALSE;
}

BooleanT PrintBACKUPSection(BACKUP_INFO *ptBackup, FILE *pFile)
{
    if (ptBackup == nullptr || pFile == nullptr) {
        return Invalid(ptBackup);
    }
    bool b = Line(pFile, 1, "<backup>");
    b = Text(pFile, 2, "Secondary_path", ptBackup->pstrSecondaryPath) && b;
    b = Text(pFile, 2, "type", ptBackup->pstrType) && b;
    b = Text(pFile, 2, "name", ptBackup->pstrName) && b;
    b = Text(pFile, 2, "version", ptBackup->pstrVersion) && b;
    b = Line(pFile, 1, "</backup>") && b;
    return b ? TRUE : FALSE;
}

BooleanT PrintMSSQLSection(MSSQL_INFO *pt, FILE *pFile)
{
    return pt == nullptr ? Invalid(pt)
                         : AppBlock(pFile, "MSSQL", pt->ullStorage, {{"instance", pt->lInstance}, {"db", pt->lDatabase}});
}
BooleanT PrintMSEXCHANGESection(MSEXCHANGE_INFO *pt, FILE *pFile)
{
    return pt == nullptr ? Invalid(pt)
                         : AppBlock(pFile, "MSEXCHANGE", pt->ullStorage,
                                    {{"storagegroup", pt->lStorageGroup}, {"db", pt->lDatabase}});
}
BooleanT PrintMSSHAREPOINTSection(MSSHAREPOINT_INFO *pt, FILE *pFile)
{
    return pt == nullptr ? Invalid(pt)
                         : AppBlock(pFile, "MSSHAREPOINT", pt->ullStorage,
                                    {{"storagegroup", pt->lStorageGroup}, {"db", pt->lDatabase}});
}
BooleanT PrintORACLESection(ORACLE_INFO *pt, FILE *pFile)
{
    return pt == nullptr ? Invalid(pt)
                         : AppBlock(pFile, "ORACLE", pt->ullStorage, {{"instance", pt->lInstance}, {"db", pt->lDatabase}});
}
BooleanT PrintHYPERVSection(HYPERV_INFO *pt, FILE *pFile)
{
    return pt == nullptr ? Invalid(pt) : AppBlock(pFile, "HYPERV", pt->ullStorage, {{"vm", pt->lVirtualMachine}});
}
BooleanT PrintVMWARESection(VMWARE_INFO *pt, FILE *pFile)
{
    return pt == nullptr ? Invalid(pt) : AppBlock(pFile, "VMWARE", pt->ullStorage, {{"vm", pt->lVirtualMachine}});
}

BooleanT PrintAPPSection(APP_INFO *ptApp, FILE *pFile)
{
    if (ptApp == nullptr || pFile == nullptr) {
        return Invalid(ptApp);
    }
    // With the zeroed records of this platform each block still appears, showing 0 GB and counters
    // of 0, so the document keeps the same shape.
    bool b = Line(pFile, 1, "<app>");
    b = PrintMSSQLSection(&ptApp->sMSSQLInfo, pFile) && b;
    b = PrintMSEXCHANGESection(&ptApp->sMSEXCHANGEInfo, pFile) && b;
    b = PrintMSSHAREPOINTSection(&ptApp->sMSSHAREPOINTInfo, pFile) && b;
    b = PrintORACLESection(&ptApp->sORACLEInfo, pFile) && b;
    b = PrintHYPERVSection(&ptApp->sHYPERVInfo, pFile) && b;
    b = PrintVMWARESection(&ptApp->sVMWAREInfo, pFile) && b;
    b = Line(pFile, 1, "</app>") && b;
    return b ? TRUE : FALSE;
}

BooleanT PrintKORBData(GRAK_KORB_INFO *ptInfo, FILE *pFile)
{
    if (ptInfo == nullptr || pFile == nullptr) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Invalid parameter(s) supplied (%p, %p)",
                           static_cast<void *>(ptInfo), static_cast<void *>(pFile));
        return FALSE;
    }
    bool b = Line(pFile, 0, "<LR>");
    b = PrintCLIENTSection(&ptInfo->sCLIENTInfo, pFile) && b;
    b = PrintBACKUPSection(&ptInfo->sBACKUPInfo, pFile) && b;
    b = PrintAPPSection(&ptInfo->sAPPInfo, pFile) && b;
    b = Line(pFile, 0, "</LR>") && b;
    // ferror reports an error that the stream has recorded. Data may still be waiting in the
    // buffer at this point, so the caller also has to check fclose.
    return b && !ferror(pFile) ? TRUE : FALSE;
}

// Releases the eight strings but not the record itself, which stays with the caller. A new string
// field has to be added to this list, or it would leak.
void FreeGRAKKORBInfo(GRAK_KORB_INFO *ptInfo)
{
    if (ptInfo == nullptr) {
        return;
    }
    for (char **pp : {&ptInfo->sCLIENTInfo.pstrHostName, &ptInfo->sCLIENTInfo.sOSInfo.pstrType,
                      &ptInfo->sCLIENTInfo.sOSInfo.pstrVersion, &ptInfo->sCLIENTInfo.sGRAKInfo.pstrVersion,
                      &ptInfo->sBACKUPInfo.pstrSecondaryPath, &ptInfo->sBACKUPInfo.pstrType,
                      &ptInfo->sBACKUPInfo.pstrName, &ptInfo->sBACKUPInfo.pstrVersion}) {
        Free(pp);
    }
}

BooleanT PopulateFileWithKORBData(const char *pstrFileName, const char *pstrPrimaryPath, const char *pstrSecondaryPath)
{
    if (pstrFileName == nullptr || pstrPrimaryPath == nullptr || pstrSecondaryPath == nullptr) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Invalid parameter(s) supplied (%p, %p, %p)", pstrFileName,
                           pstrPrimaryPath, pstrSecondaryPath);
        return FALSE;
    }
    GRAK_KORB_INFO tInfo;
    // Zeroing gives the failure paths null pointers to work with and supplies the zeros that the
    // application blocks print.
    memset(&tInfo, 0, sizeof tInfo);
    // The results are collected separately rather than chained, so one failure does not keep the
    // other collectors from running and the traced document shows all that could be gathered.
    bool bClient = GetClientInformation(&tInfo.sCLIENTInfo) != FALSE;
    bool bBackup = GetBackupInformation(pstrPrimaryPath, pstrSecondaryPath, &tInfo.sBACKUPInfo) != FALSE;
    bool bApp = GetAppInformation(&tInfo.sAPPInfo) != FALSE;
    /* The document as traced lines, whether or not everything was gathered. */
    char *pText = nullptr;
    size_t nText = 0;
    if (FILE *pMemory = open_memstream(&pText, &nText); pMemory != nullptr) {
        PrintKORBData(&tInfo, pMemory);
        // The stream's buffer pointer and size are settled by closing it, so this has to precede
        // the loop over pText.
        fclose(pMemory);
        for (char *p = pText, *pEnd; p != nullptr && *p != '\0'; p = pEnd + 1) {
            // Each line becomes one trace message. The precision in the format limits the output
            // to the line, so the buffer does not have to be changed.
            pEnd = strchr(p, '\n');
            if (pEnd == nullptr) {
                break;
            }
            TraceMessageInline(22, 0, eTraceLevelVerbose, "%.*s", static_cast<int>(pEnd - p), p);
        }
        free(pText);
    }
    BooleanT bResult = FALSE;
    // An incomplete record never reaches the file. The test comes before the open because O_TRUNC
    // would already have emptied an existing document.
    if (bClient && bBackup && bApp) {
        // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The mode 0600
        // applies only to a newly created file, so the fchmod below brings an existing one to the
        // same permissions.
        int iFd = open(pstrFileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat tTarget {};
        if (iFd >= 0 && (fstat(iFd, &tTarget) != 0 || !S_ISREG(tTarget.st_mode) || fchmod(iFd, 0600) != 0)) {
            /* Only a regular file takes the document (and is removed again when it fails). */
            close(iFd);
            iFd = -1;
            // Set after close, which may change errno itself, so that the trace below shows a
            // definite reason even when the object was simply not a regular file.
            errno = EINVAL;
        }
        FILE *pFile = iFd >= 0 ? fdopen(iFd, "wb") : nullptr;
        if (pFile == nullptr) {
            TraceMessageInline(23, errno, eTraceLevelAlways, "Failed to open file '%s'", pstrFileName);
            // A failed fdopen does not take over the descriptor, so it is closed here. After a
            // successful one, fclose closes it.
            if (iFd >= 0) {
                close(iFd);
            }
        } else {
            bool bWritten = PrintKORBData(&tInfo, pFile) != FALSE;
            // fclose stands first so that the stream is closed even after a failed print. It also
            // writes out the remaining buffer, so a full disk may show up only here.
            bWritten = fclose(pFile) == 0 && bWritten;
            if (bWritten) {
                bResult = TRUE;
            } else {
                TraceMessageInline(24, errno, eTraceLevelAlways, "Failed to write file '%s'", pstrFileName);
                // Removes the partly written document, so that a file left at this path is not
                // mistaken for a complete one.
                unlink(pstrFileName);
            }
        }
    }
    FreeGRAKKORBInfo(&tInfo);
    return bResult;
}
