/*
 * ketterowutils.cpp - the daily archiving of the product log, the pruning of
 * old archives, the lock that serialises the writers of a log, and the host
 * id.  The line format and the writing of lines belong to productlog.cpp.
 *
 * Archiving rule: the log is moved away when its last modification lies on
 * an earlier local date than now.  That is looked at in the first call of a
 * process and then once at every local midnight (worked out on the
 * calendar, so days of 23 or 25 hours move the due time correctly).  The
 * decision and the move run under the log's lock, and the date test is made
 * on the file itself, so of several writers only the first archives and a
 * restart on the same day does not archive again.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg.h"
#include "dirscan.h"
#include "ketterowutils.h"
#include "list.h"
#include "mem.h"
#include "objbase.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"
#include "sysbase.h"
#include "timeconv.h"
#include "trace.h"

KT_TRACE_MODULE("KETTEROWUTILS");

namespace {

constexpr const char kArchivePrefix[] = "ketterow.";
constexpr size_t kArchivePrefixLength = sizeof kArchivePrefix - 1;
constexpr size_t kDateDigits = 8;

/* The next local midnight at which the log is looked at again; 0 before the first call. */
TimeT gtNextArchiveTime = 0;
KetterowClockFnT gfnClock = nullptr;

/* The lock of the log being worked on, shared by nested holders. */
int giLockHandle = -1;
int giLockDepth = 0;
std::string *gpstrLockPath = nullptr;

template <typename F> auto Retry(F fnCall) -> decltype(fnCall())
{
    decltype(fnCall()) tResult;
    do {
        tResult = fnCall();
    } while (tResult == -1 && errno == EINTR);
    return tResult;
}

TimeT Now()
{
    return gfnClock != nullptr ? gfnClock() : TimeNow();
}

/* YYYYMMDD of a local date as a number; false when the time cannot be converted. */
bool LocalDateKey(TimeT tClock, long *plKey)
{
    TimeDateT tDate;
    if (tClock < 0 || !TimeToDateStruct(&tDate, tClock)) {
        return false;
    }
    *plKey = tDate.lYear * 10000 + tDate.lMonth * 100 + tDate.lDay;
    return true;
}

/* The first local midnight after tNow. */
bool NextLocalMidnight(TimeT tNow, TimeT *ptNext)
{
    TimeBreakdownT tBreakdown;
    if (!TimeToBreakdownStruct(&tBreakdown, tNow)) {
        return false;
    }
    tBreakdown.tTime = TimeOfDayT{0, 0, 0};
    TimeT tMidnight = 0;
    if (!TimeBreakdownToNextDay(&tBreakdown) || !TimeFromDate(&tMidnight, &tBreakdown.tDate) || tMidnight <= tNow) {
        return false;
    }
    *ptNext = tMidnight;
    return true;
}

bool WriteAll(int iHandle, const char *pData, size_t lLength)
{
    while (lLength > 0) {
        ssize_t lWritten = Retry([&] { return write(iHandle, pData, lLength); });
        if (lWritten <= 0) {
            if (lWritten == 0) {
                errno = EIO;
            }
            return false;
        }
        pData += lWritten;
        lLength -= static_cast<size_t>(lWritten);
    }
    return true;
}

/*
 * An archive of that date exists already (the clock went back, or an
 * earlier run was stopped half-way): the log's lines go to its end, and the
 * log is removed once they are on disk.  On any failure the archive is cut
 * back to its old length and the log stays.
 */
bool AppendToArchive(const std::string &strLog, const std::string &strArchive)
{
    int iIn = Retry([&] { return open(strLog.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY); });
    if (iIn < 0) {
        int iError = errno;
        TraceMessageInline(20, iError, eTraceLevelAlways, "Failed to open log file %s: %s", strLog.c_str(),
                           strerror(iError));
        return false;
    }
    int iOut = Retry([&] { return open(strArchive.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY); });
    struct stat tArchive;
    if (iOut < 0 || fstat(iOut, &tArchive) != 0 || !S_ISREG(tArchive.st_mode)) {
        int iError = iOut < 0 ? errno : EINVAL;
        TraceMessageInline(21, iError, eTraceLevelAlways, "Cannot append to the existing archive %s: %s",
                           strArchive.c_str(), strerror(iError));
        if (iOut >= 0) {
            close(iOut);
        }
        close(iIn);
        return false;
    }
    bool bOk = true;
    char acBuffer[65536];
    for (;;) {
        ssize_t lRead = Retry([&] { return read(iIn, acBuffer, sizeof acBuffer); });
        if (lRead == 0) {
            break;
        }
        if (lRead < 0 || !WriteAll(iOut, acBuffer, static_cast<size_t>(lRead))) {
            bOk = false;
            break;
        }
    }
    int iError = errno;
    bOk = bOk && fsync(iOut) == 0;
    if (bOk && unlink(strLog.c_str()) != 0) {
        bOk = false;
    }
    if (!bOk) {
        iError = errno != 0 ? errno : iError;
        TraceMessageInline(22, iError, eTraceLevelAlways, "Failed to append log file %s to %s: %s", strLog.c_str(),
                           strArchive.c_str(), strerror(iError));
        (void)!ftruncate(iOut, tArchive.st_size);
    }
    close(iOut);
    close(iIn);
    return bOk;
}

/* Moves the log to the archive name without ever replacing an archive. */
bool MoveToArchive(const std::string &strLog, const std::string &strArchive)
{
    if (renameat2(AT_FDCWD, strLog.c_str(), AT_FDCWD, strArchive.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    int iError = errno;
    if (iError == EEXIST) {
        return AppendToArchive(strLog, strArchive);
    }
    if (iError == EINVAL || iError == ENOSYS || iError == EOPNOTSUPP) {
        /* A file system without no-replace renames: the log's lock keeps our own writers out. */
        struct stat tInfo;
        if (lstat(strArchive.c_str(), &tInfo) == 0) {
            return AppendToArchive(strLog, strArchive);
        }
        if (errno == ENOENT && rename(strLog.c_str(), strArchive.c_str()) == 0) {
            return true;
        }
        iError = errno;
    }
    TraceMessageInline(23, iError, eTraceLevelAlways, "Failed to Rename log file %s to %s", strLog.c_str(),
                       strArchive.c_str());
    return false;
}

const char *DateDigits(const char *pstrName)
{
    const char *pstrLeaf = strrchr(pstrName, '/');
    return (pstrLeaf != nullptr ? pstrLeaf + 1 : pstrName) + kArchivePrefixLength;
}

/* Deletes the oldest archives beyond "Files to Keep"; the caller holds the log's lock. */
void PruneArchives()
{
    long lKeep = 0;
    CfgGetInteger(&lKeep, "configure.cfg", "Logs", "Files to Keep", 0);
    if (lKeep <= 0) {
        return;
    }
    char *pstrDir = PathHomeBuild("etc", nullptr);
    ListO oList = nullptr;
    if (pstrDir == nullptr || !ListCreateFromPool(&oList, OBJ_STRING_MAGIC, MemGetDefaultPoolId())) {
        MemFree(pstrDir);
        return;
    }
    /* A scan that fails part-way deletes nothing: every name must be seen first. */
    if (DirScanDirect(pstrDir, KetterowPopulateLogFileList, oList) && ListSort(oList, KetterowLogCompareFunction)) {
        long lCount = 0;
        ListGetItemCount(oList, &lCount);
        for (; lCount > lKeep; --lCount) {
            ObjStringO oName = nullptr;
            if (!ListPopFirstItem(oList, &oName)) {
                break;
            }
            std::string strPath = std::string(pstrDir) + "/" + ObjGetString(oName);
            ObjRelease(oName);
            struct stat tInfo;
            if (lstat(strPath.c_str(), &tInfo) != 0 || !S_ISREG(tInfo.st_mode)) {
                continue;
            }
            if (unlink(strPath.c_str()) == 0) {
                TraceMessageInline(30, 0, eTraceLevelNormal, "Deleted old ketterow log file %s", strPath.c_str());
            } else {
                int iError = errno;
                TraceMessageInline(31, iError, eTraceLevelAlways, "Failed to delete old ketterow log file %s: %s",
                                   strPath.c_str(), strerror(iError));
            }
        }
    }
    ObjRelease(oList);
    MemFree(pstrDir);
}

} // namespace

/* ---- The lock of a log ------------------------------------------------------ */

/*
 * flock rather than a record lock: a record lock of the process would be
 * given up by any close of the lock file, and the lock file must be created
 * 0600, which the base library's open does not offer.
 */
KetterowLogLock::KetterowLogLock(const char *pstrLogFile)
{
    if (pstrLogFile == nullptr) {
        return;
    }
    std::string strLockPath = std::string(pstrLogFile) + ".lck";
    if (giLockDepth > 0) {
        if (gpstrLockPath != nullptr && *gpstrLockPath == strLockPath) {
            ++giLockDepth;
            m_bHeld = true;
        }
        return;
    }
    int iHandle = Retry([&] {
        return open(strLockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    });
    if (iHandle < 0) {
        int iError = errno;
        TraceMessageInline(1, iError, eTraceLevelVerbose, "No lock file %s: %s", strLockPath.c_str(), strerror(iError));
        return;
    }
    if (Retry([&] { return flock(iHandle, LOCK_EX); }) != 0) {
        int iError = errno;
        TraceMessageInline(2, iError, eTraceLevelAlways, "Failed to lock %s: %s", strLockPath.c_str(),
                           strerror(iError));
        close(iHandle);
        return;
    }
    if (gpstrLockPath == nullptr) {
        gpstrLockPath = new std::string;
    }
    *gpstrLockPath = strLockPath;
    giLockHandle = iHandle;
    giLockDepth = 1;
    m_bHeld = true;
}

KetterowLogLock::~KetterowLogLock()
{
    if (!m_bHeld) {
        return;
    }
    if (--giLockDepth == 0) {
        close(giLockHandle); /* gives up the lock */
        giLockHandle = -1;
    }
}

void KetterowSetClock(KetterowClockFnT fnClock)
{
    gfnClock = fnClock;
}

void KetterowResetArchiveState()
{
    gtNextArchiveTime = 0;
}

/* ---- Archiving ---------------------------------------------------------------- */

BooleanT KetterowTimeToArchiveLogFile(const char *pstrLogFile, char *pstrArchiveFile)
{
    if (pstrLogFile == nullptr || pstrArchiveFile == nullptr) {
        return FALSE;
    }
    KetterowLogLock tLock(pstrLogFile);
    TimeT tNow = Now();
    bool bFirstCall = gtNextArchiveTime == 0;
    if (!bFirstCall && tNow < gtNextArchiveTime) {
        return FALSE;
    }
    TimeT tNext = 0;
    if (!NextLocalMidnight(tNow, &tNext)) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Time conversion error");
        tNext = tNow + 3600; /* look again in an hour */
    }
    gtNextArchiveTime = tNext;

    struct stat tInfo;
    if (lstat(pstrLogFile, &tInfo) != 0) {
        if (errno != ENOENT) {
            TraceMessageInline(11, errno, eTraceLevelAlways, "Failed to get log file status: %s", pstrLogFile);
        }
        return FALSE;
    }
    if (!S_ISREG(tInfo.st_mode)) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Log file %s is not a regular file", pstrLogFile);
        return FALSE;
    }
    long lModifiedDay = 0;
    long lToday = 0;
    if (!LocalDateKey(tInfo.st_mtime, &lModifiedDay) || !LocalDateKey(tNow, &lToday)) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Time conversion error");
        return FALSE;
    }
    if (lModifiedDay >= lToday) {
        return FALSE; /* written today already (by this or another process) */
    }
    if (bFirstCall) {
        TraceMessageInline(14, 0, eTraceLevelNormal, "Found 'old' log file after restart: %s", pstrLogFile);
    } else {
        TraceMessageInline(15, 0, eTraceLevelNormal, "Log File has exceeded age limit: %s", pstrLogFile);
    }
    char acDate[32];
    snprintf(acDate, sizeof acDate, "%08ld", lModifiedDay);
    if (strlen(acDate) != kDateDigits) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Time conversion error");
        return FALSE;
    }
    std::string strArchive = std::string(pstrLogFile) + "." + acDate;
    TraceMessageInline(17, 0, eTraceLevelNormal, "Previous ketterow log file is archived to: %s", strArchive.c_str());
    if (!MoveToArchive(pstrLogFile, strArchive)) {
        return FALSE;
    }
    memcpy(pstrArchiveFile, strArchive.c_str(), strArchive.size() + 1);
    PruneArchives();
    return TRUE;
}

BooleanT KetterowDeleteOldArchiveLogFiles()
{
    char *pstrLog = PathHomeBuild("etc", "ketterow", nullptr);
    {
        KetterowLogLock tLock(pstrLog);
        PruneArchives();
    }
    MemFree(pstrLog);
    return FALSE;
}

BooleanT KetterowIsLogFile(const char *pstrName)
{
    if (pstrName == nullptr || strncmp(pstrName, kArchivePrefix, kArchivePrefixLength) != 0) {
        return FALSE;
    }
    const char *pstrDigits = pstrName + kArchivePrefixLength;
    if (strlen(pstrDigits) != kDateDigits) {
        return FALSE;
    }
    return std::all_of(pstrDigits, pstrDigits + kDateDigits, [](char c) { return c >= '0' && c <= '9'; }) ? TRUE
                                                                                                          : FALSE;
}

BooleanT KetterowPopulateLogFileList(const char *pstrRootDir, const char *pstrName, void *pCookie)
{
    (void)pstrRootDir;
    if (!KetterowIsLogFile(pstrName)) {
        return TRUE;
    }
    ObjStringO oName = ObjStringNew(pstrName);
    if (oName == nullptr) {
        return FALSE;
    }
    BooleanT bAdded = ListPushLastItem(static_cast<ListO>(pCookie), &oName);
    if (!bAdded) {
        ObjRelease(oName);
    }
    return bAdded;
}

long KetterowLogCompareFunction(void *oA, void *oB)
{
    const char *pstrA = ObjGetString(oA);
    const char *pstrB = ObjGetString(oB);
    if (pstrA == nullptr || pstrB == nullptr) {
        return pstrA == pstrB ? 0 : (pstrA == nullptr ? -1 : 1);
    }
    int iOrder = strncmp(DateDigits(pstrA), DateDigits(pstrB), kDateDigits);
    return iOrder < 0 ? -1 : (iOrder > 0 ? 1 : 0);
}

/* ---- Host id -------------------------------------------------------------------- */

BooleanT KetterowGetNVRamID(ByteT *pNVRamId)
{
    if (pNVRamId == nullptr) {
        return FALSE;
    }
    char *pstrValue = nullptr;
    CfgGetString(&pstrValue, "ketterow.cfg", "NDMP", "Host Id", nullptr);
    std::string strId = pstrValue != nullptr ? pstrValue : "";
    MemFree(pstrValue);
    if (strId.empty()) {
        const char *pstrMachine = SysLocalMachineName();
        strId = pstrMachine != nullptr ? pstrMachine : "";
    }
    if (strId.empty()) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "No host id found");
        return FALSE;
    }
    if (strId.size() <= KETTEROW_NVRAM_ID_SIZE) {
        memcpy(pNVRamId, strId.data(), strId.size());
        return TRUE;
    }
    /* A longer value is the id in hexadecimal: two digits per byte. */
    memset(pNVRamId, 0, KETTEROW_NVRAM_ID_SIZE);
    size_t lBytes = std::min<size_t>(strId.size(), 2 * KETTEROW_NVRAM_ID_SIZE) / 2;
    int iPrevious = 0;
    for (size_t i = 0; i < lBytes; ++i) {
        int iHigh = StrHexDigitValue(strId[2 * i]);
        if (iHigh >= 0) {
            int iLow = StrHexDigitValue(strId[2 * i + 1]);
            iPrevious = iLow >= 0 ? iHigh * 16 + iLow : iHigh;
        }
        pNVRamId[i] = static_cast<ByteT>(iPrevious);
    }
    return TRUE;
}
