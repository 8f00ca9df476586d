/*
 * procstart.cpp - starting programs of the installation, signalling and
 * probing OS processes, the process manager's single-instance lock and the
 * editing of the start-of-day and end-of-day lists in procmgr.cfg.
 *
 * A start builds the whole argument vector before it forks; the child then
 * uses only async-signal-safe calls (it may be the fork of a threaded
 * process): it marks every descriptor above standard error close-on-exec
 * except the one handed on, reopens its output when asked, and calls execv.
 * When execv fails it leaves with _exit(127) and runs nothing else.
 *
 * The lock is a POSIX record lock on the whole of <home>/etc/ktpmgr.pid.
 * Record locks belong to the process and vanish when any descriptor of the
 * file is closed, so the holder keeps its one descriptor for its whole life
 * and never opens the file a second time.
 */
#include "procstart.h"
#include "holders.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "list.h"
#include "mem.h"
#include "objwrap.h"
#include "path.h"
#include "stnz.h"
#include "stnzfile.h"
#include "strbase.h"
#include "sysinternal.h"
#include "trace.h"

KT_TRACE_MODULE("PROCESS ")

using ktsys::Printable;
using ktsys::RetryEintr;

namespace {

/* The descriptor the next ProcStartProcess leaves open in its child. */
std::atomic<int> giHandedDescriptor{-1};

/* The process manager's lock, once this process holds it (a forked child does not). */
std::mutex gtLockMutex;
int giPmgrLockFd = -1;
pid_t gtPmgrLockOwner = -1;

/* A pool string taken over into a std::string. */
std::string TakeText(char *pstrText)
{
    std::string strText = pstrText != nullptr ? pstrText : "";
    if (pstrText != nullptr) {
        MemFree(pstrText);
    }
    return strText;
}

/*
 * The program must be named by an absolute path inside the installation
 * home, without "." or ".." components, so that no search and no climbing
 * out of the home can pick another program.
 */
bool InsideHome(const char *pstrPath)
{
    char *pstrHome = nullptr;
    if (pstrPath == nullptr || pstrPath[0] != '/' || !PathGetHomeDir(&pstrHome)) {
        return false;
    }
    std::string strHome = TakeText(pstrHome);
    while (strHome.size() > 1 && strHome.back() == '/') {
        strHome.pop_back();
    }
    std::string strPath = pstrPath;
    if (strHome.empty() || strHome[0] != '/') {
        return false;
    }
    const std::string strPrefix = strHome == "/" ? strHome : strHome + "/";
    if (strPath.compare(0, strPrefix.size(), strPrefix) != 0 || strPath.size() == strPrefix.size()) {
        return false;
    }
    size_t lStart = 1;
    while (lStart <= strPath.size()) {
        size_t lEnd = strPath.find('/', lStart);
        if (lEnd == std::string::npos) {
            lEnd = strPath.size();
        }
        std::string strComponent = strPath.substr(lStart, lEnd - lStart);
        if (strComponent == "." || strComponent == "..") {
            return false;
        }
        lStart = lEnd + 1;
    }
    return strPath.back() != '/';
}

/* The leaf of the program path: argument 0 of the child. */
std::string LeafOf(const char *pstrPath)
{
    const char *pstrSlash = strrchr(pstrPath, '/');
    return pstrSlash != nullptr ? std::string(pstrSlash + 1) : std::string(pstrPath);
}

/* The checks every start makes before it forks. */
bool MayStart(const char *pstrProgramPath)
{
    if (pstrProgramPath == nullptr || !InsideHome(pstrProgramPath)) {
        TraceMessageInline(1, 1, eTraceLevelAlways,
                           "Refusing to start '%s': not an absolute path inside the installation home",
                           Printable(pstrProgramPath));
        return false;
    }
    if (access(pstrProgramPath, X_OK) != 0) {
        TraceMessageInline(2, 1, eTraceLevelAlways, "No execute access to '%s'", pstrProgramPath);
        return false;
    }
    return true;
}

/* ---- In the child (async-signal-safe only) ----------------------------------- */

/* Parses a decimal descriptor name; -1 for anything else. */
int DescriptorFromName(const char *pstrName)
{
    if (*pstrName == '\0') {
        return -1;
    }
    long lValue = 0;
    for (const char *p = pstrName; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || lValue > INT_MAX / 10) {
            return -1;
        }
        lValue = lValue * 10 + (*p - '0');
    }
    return lValue <= INT_MAX ? static_cast<int>(lValue) : -1;
}

void MarkCloseOnExec(int iFd, int iKeep)
{
    if (iFd > STDERR_FILENO && iFd != iKeep) {
        int iFlags = fcntl(iFd, F_GETFD);
        if (iFlags != -1 && (iFlags & FD_CLOEXEC) == 0) {
            fcntl(iFd, F_SETFD, iFlags | FD_CLOEXEC);
        }
    }
}

/* Marks every descriptor above standard error but iKeep close-on-exec. */
void CloseOnExecAllBut(int iKeep)
{
    bool bDone;
    if (iKeep <= STDERR_FILENO) {
        bDone = close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
    } else {
        bDone = (iKeep == 3 || close_range(3, static_cast<unsigned>(iKeep) - 1, CLOSE_RANGE_CLOEXEC) == 0) &&
                close_range(static_cast<unsigned>(iKeep) + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
    }
    if (bDone) {
        return;
    }
    /* Older kernels: walk the descriptor directory with the raw system call. */
    int iDir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iDir >= 0) {
        alignas(8) char acBuffer[4096];
        long lRead;
        while ((lRead = syscall(SYS_getdents64, iDir, acBuffer, sizeof acBuffer)) > 0) {
            for (long lOffset = 0; lOffset < lRead;) {
                auto *ptEntry = reinterpret_cast<struct dirent64 *>(acBuffer + lOffset);
                MarkCloseOnExec(DescriptorFromName(ptEntry->d_name), iKeep);
                lOffset += ptEntry->d_reclen;
            }
        }
        close(iDir);
        if (lRead == 0) {
            return;
        }
    }
    struct rlimit tLimit;
    rlim_t tMax = getrlimit(RLIMIT_NOFILE, &tLimit) == 0 ? tLimit.rlim_cur : 1024;
    if (tMax > (1u << 20)) {
        tMax = 1u << 20;
    }
    for (rlim_t i = 3; i < tMax; ++i) {
        MarkCloseOnExec(static_cast<int>(i), iKeep);
    }
}

[[noreturn]] void ExecInChild(const char *pstrProgramPath, char *const *apstrArgs, int iKeep, bool bQuietOutput)
{
    CloseOnExecAllBut(iKeep);
    if (iKeep > STDERR_FILENO) {
        fcntl(iKeep, F_SETFD, 0);
    }
    if (bQuietOutput) {
        int iNull = open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
        if (iNull < 0 || dup2(iNull, STDERR_FILENO) < 0 || dup2(iNull, STDOUT_FILENO) < 0) {
            _exit(PROC_EXEC_FAILED_STATUS);
        }
        if (iNull > STDERR_FILENO) {
            close(iNull);
        }
    }
    execv(pstrProgramPath, apstrArgs);
    _exit(PROC_EXEC_FAILED_STATUS);
}

/* ---- In the parent ------------------------------------------------------------ */

/* Forks and execs; the child's OS process id in *ptChild.  FALSE only when the fork failed. */
BooleanT ForkAndExec(pid_t *ptChild, const char *pstrProgramPath, const std::vector<std::string> &vArgs, int iKeep,
                     bool bQuietOutput)
{
    std::vector<char *> vArgv;
    vArgv.reserve(vArgs.size() + 1);
    for (const std::string &strArg : vArgs) {
        vArgv.push_back(const_cast<char *>(strArg.c_str()));
    }
    vArgv.push_back(nullptr);

    pid_t tChild = fork();
    if (tChild == 0) {
        ExecInChild(pstrProgramPath, vArgv.data(), iKeep, bQuietOutput);
    }
    if (tChild < 0) {
        int iError = errno;
        TraceMessageInline(3, iError, eTraceLevelAlways, "Failed to fork child process: %s", strerror(iError));
        return FALSE;
    }
    TraceMessageInline(4, 0, eTraceLevelLibNormal, "Started '%s' as OS process %ld", pstrProgramPath,
                       static_cast<long>(tChild));
    *ptChild = tChild;
    return TRUE;
}

/* Sends a signal to one process; ids below 2 and ids no process can have are refused. */
BooleanT SendSignal(ProcRealIdT tRealId, int iSignal)
{
    if (tRealId < 2 || tRealId > INT_MAX) {
        TraceMessageInline(5, 1, eTraceLevelLibNormal, "Refusing to signal process id %ld", tRealId);
        return FALSE;
    }
    if (kill(static_cast<pid_t>(tRealId), iSignal) != 0) {
        TraceMessageInline(6, errno, eTraceLevelLibNormal, "Failed to send signal %d to process %ld: %s", iSignal,
                           tRealId, strerror(errno));
        return FALSE;
    }
    return TRUE;
}

/* ---- The start-of-day and end-of-day lists -------------------------------------- */

bool SameName(const char *pstrA, const char *pstrB)
{
    return StrCompareNoCase(pstrA != nullptr ? pstrA : "", pstrB != nullptr ? pstrB : "") == 0;
}

long RunOrderOf(void *oStanza)
{
    long lOrder = 0;
    if (!StnzGetInteger(ObjGetStanza(oStanza), PROC_KEY_RUN_ORDER, 0, &lOrder)) {
        lOrder = 0;
    }
    return lOrder;
}

long CompareRunOrder(void *oA, void *oB)
{
    long lA = RunOrderOf(oA);
    long lB = RunOrderOf(oB);
    return lA < lB ? -1 : (lA > lB ? 1 : 0);
}

/*
 * Puts the stanza object into the list: the same category's entries are
 * ordered by "Run order", the new one goes before or after the insertion
 * point, and the entries are numbered afresh from 1.
 */
bool InsertIntoList(ListO oFull, ObjStanzaO oNew, const char *pstrCategory, const char *pstrName,
                    BooleanT bInsertBefore, const char *pstrInsertPoint)
{
    kt::Held<ListS> tRun(ListNewFromPool(0, MemGetDefaultPoolId()));
    if (tRun.Get() == nullptr) {
        return false;
    }
    ListNodeO oNext = nullptr;
    for (ListNodeO oNode = oFull->oFirst; oNode != nullptr; oNode = oNext) {
        oNext = oNode->oNext;
        const StnzT *pStanza = ObjGetStanza(oNode->oData);
        if (pStanza == nullptr || pStanza->pstrCatagory == nullptr || !SameName(pStanza->pstrCatagory, pstrCategory)) {
            continue;
        }
        if (SameName(pStanza->pstrTitle, pstrName)) {
            if (!ListRemoveItem(oNode)) {
                return false;
            }
        } else if (!ListAddLastItem(tRun.Get(), oNode->oData)) {
            return false;
        }
    }
    if (!ListSort(tRun.Get(), CompareRunOrder)) {
        return false;
    }

    const bool bHavePoint = pstrInsertPoint != nullptr && pstrInsertPoint[0] != '\0';
    if (tRun.Get()->lItemCount == 0) {
        if (bHavePoint) {
            TraceMessageInline(10, 1, eTraceLevelAlways, "No '%s' entry '%s' to insert '%s' at", pstrCategory,
                               pstrInsertPoint, pstrName);
            return false;
        }
        return ListAddLastItem(oFull, oNew) != FALSE;
    }

    ListNodeO oRunPoint = nullptr;
    if (!bHavePoint) {
        oRunPoint = bInsertBefore ? tRun.Get()->oFirst : tRun.Get()->oLast;
    } else {
        for (ListNodeO oNode = tRun.Get()->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            if (SameName(ObjGetStanza(oNode->oData)->pstrTitle, pstrInsertPoint)) {
                oRunPoint = oNode;
                break;
            }
        }
    }
    ListNodeO oFullPoint = nullptr;
    if (oRunPoint == nullptr || !ListFindNode(&oFullPoint, oFull, oRunPoint->oData)) {
        TraceMessageInline(11, 1, eTraceLevelAlways, "No '%s' entry '%s' to insert '%s' at", pstrCategory,
                           Printable(pstrInsertPoint), pstrName);
        return false;
    }
    BooleanT bInserted = bInsertBefore ? ListInsertBefore(oRunPoint, oNew) && ListInsertBefore(oFullPoint, oNew)
                                       : ListInsertAfter(oRunPoint, oNew) && ListInsertAfter(oFullPoint, oNew);
    if (!bInserted) {
        return false;
    }
    long lOrder = 1;
    for (ListNodeO oNode = tRun.Get()->oFirst; oNode != nullptr; oNode = oNode->oNext, ++lOrder) {
        if (!StnzSetKeywordFromInteger(ObjGetStanzaPointer(oNode->oData), PROC_KEY_RUN_ORDER, lOrder, TRUE)) {
            return false;
        }
    }
    return true;
}

/*
 * Loads procmgr.cfg, puts the new stanza into its list and saves the whole
 * list, all under the file's update lock.  The stanza is taken over.
 */
BooleanT InsertStanza(StnzT *pNew, BooleanT bInsertBefore, const char *pstrInsertPoint)
{
    kt::Held<ObjStanzaS> tNew(ObjStanzaNew(pNew));
    if (tNew.Get() == nullptr) {
        StnzRelease(&pNew);
        return FALSE;
    }
    const std::string strPath = TakeText(PathHomeBuild("config", PROC_PMGR_CONFIG_FILE, nullptr));
    /* The list is edited, never made up: a missing file is not created. */
    if (access(strPath.c_str(), F_OK) != 0) {
        TraceMessageInline(12, 1, eTraceLevelAlways, "Cannot load '%s'", strPath.c_str());
        return FALSE;
    }
    StnzFileO oFile = nullptr;
    if (!StnzOpenFile(&oFile, strPath.c_str(), STNZ_MODE_UPDATE)) {
        TraceMessageInline(13, 1, eTraceLevelAlways, "Cannot load '%s'", strPath.c_str());
        return FALSE;
    }
    /* Renumbering may move the stanza record: keep its names apart. */
    const std::string strCategory = Printable(ObjGetStanza(tNew.Get())->pstrCatagory);
    const std::string strName = Printable(ObjGetStanza(tNew.Get())->pstrTitle);
    kt::Held<ListS> tFull;
    BooleanT bResult = StnzFileLoadStanzaList(tFull.Slot(), oFile);
    if (!bResult) {
        TraceMessageInline(14, 1, eTraceLevelAlways, "Cannot load '%s'", strPath.c_str());
    } else {
        bResult = InsertIntoList(tFull.Get(), tNew.Get(), strCategory.c_str(), strName.c_str(), bInsertBefore,
                                 pstrInsertPoint) &&
                  StnzFileSaveStanzaList(tFull.Get(), oFile);
        if (!bResult) {
            TraceMessageInline(15, 1, eTraceLevelAlways, "Failed to put '%s' into the '%s' list of '%s'",
                               strName.c_str(), strCategory.c_str(), strPath.c_str());
        }
    }
    if (!StnzCloseFile(&oFile)) {
        bResult = FALSE;
    }
    return bResult;
}

/* A new stanza [category:name] with "Run order" 0 and the boolean keys given. */
StnzT *NewListStanza(const char *pstrCategory, const char *pstrName,
                     const std::vector<std::pair<const char *, BooleanT>> &vFlags)
{
    StnzT *pStanza = nullptr;
    if (!StnzCreate(&pStanza, pstrCategory, pstrName, static_cast<long>(vFlags.size()) + 2)) {
        return nullptr;
    }
    for (const auto &tFlag : vFlags) {
        if (!StnzSetKeywordFromBoolean(&pStanza, tFlag.first, tFlag.second, TRUE)) {
            StnzRelease(&pStanza);
            return nullptr;
        }
    }
    return pStanza;
}

bool AddRunOrder(StnzT **ppStanza)
{
    if (StnzSetKeywordFromInteger(ppStanza, PROC_KEY_RUN_ORDER, 0, TRUE)) {
        return true;
    }
    StnzRelease(ppStanza);
    return false;
}

} // namespace

/* ================================================================== starting */

BooleanT ProcSetHandedDescriptor(int iDescriptor)
{
    if (iDescriptor < -1 || (iDescriptor >= 0 && fcntl(iDescriptor, F_GETFD) == -1)) {
        TraceMessageInline(20, 1, eTraceLevelAlways, "ProcSetHandedDescriptor(%d) - not an open descriptor",
                           iDescriptor);
        return FALSE;
    }
    giHandedDescriptor.store(iDescriptor);
    return TRUE;
}

BooleanT ProcStartProcess(ProcProcessInfoT *ptProcInfo, char *pstrProgramPath, ProcIdT tProcessId)
{
    /* The handed descriptor belongs to this start, whatever its outcome. */
    const int iKeep = giHandedDescriptor.exchange(-1);
    if (!MayStart(pstrProgramPath)) {
        return FALSE;
    }
    char acId[32];
    snprintf(acId, sizeof acId, "%ld", static_cast<long>(tProcessId));
    pid_t tChild = -1;
    if (!ForkAndExec(&tChild, pstrProgramPath, {LeafOf(pstrProgramPath), acId}, iKeep, false)) {
        return FALSE;
    }
    if (ptProcInfo != nullptr) {
        ptProcInfo->tRealProcessId = tChild;
    }
    return TRUE;
}

BooleanT ProcStartProcessWithArgs(ProcActualHandleT *ptProcessId, char *pstrProgramPath, ...)
{
    std::vector<std::string> vArgs;
    bool bTooMany = false;
    va_list tArgs;
    va_start(tArgs, pstrProgramPath);
    for (const char *pstrArg = va_arg(tArgs, const char *); pstrArg != nullptr; pstrArg = va_arg(tArgs, const char *)) {
        if (vArgs.size() == PROC_MAX_START_ARGS) {
            bTooMany = true;
            break;
        }
        vArgs.emplace_back(pstrArg);
    }
    va_end(tArgs);
    if (bTooMany) {
        TraceMessageInline(21, 1, eTraceLevelAlways, "Too many arguments to start '%s' (at most %d)",
                           Printable(pstrProgramPath), PROC_MAX_START_ARGS);
        return FALSE;
    }
    if (!MayStart(pstrProgramPath)) {
        return FALSE;
    }
    vArgs.insert(vArgs.begin(), LeafOf(pstrProgramPath));
    pid_t tChild = -1;
    if (!ForkAndExec(&tChild, pstrProgramPath, vArgs, -1, true)) {
        return FALSE;
    }
    if (ptProcessId != nullptr) {
        *ptProcessId = tChild;
    }
    return TRUE;
}

/* ================================================================== signals */

BooleanT ProcKill(ProcRealIdT tRealId)
{
    return SendSignal(tRealId, SIGKILL);
}

BooleanT ProcTerminate(ProcRealIdT tRealId)
{
    return SendSignal(tRealId, SIGTERM);
}

BooleanT ProcAlive(ProcRealIdT *ptRealId, ProcActualHandleT *)
{
    if (ptRealId == nullptr || *ptRealId <= 1) {
        return FALSE;
    }
    /* No process can have an id beyond the range of pid_t. */
    bool bGone = *ptRealId > INT_MAX;
    if (!bGone && kill(static_cast<pid_t>(*ptRealId), 0) != 0) {
        /* Any other failure (no permission, say) still means the process exists. */
        bGone = errno == ESRCH;
    }
    if (bGone) {
        TraceMessageInline(30, 0, eTraceLevelLibVerbose, "Process %ld is dead", *ptRealId);
        *ptRealId = -1;
        return FALSE;
    }
    return TRUE;
}

/* ================================================================== the lock */

BooleanT ProcPmgrIsRunning(BooleanT bLock)
{
    std::lock_guard<std::mutex> tGuard(gtLockMutex);
    if (giPmgrLockFd >= 0 && gtPmgrLockOwner == getpid()) {
        /* This process holds the lock: no other can. */
        return FALSE;
    }
    const std::string strPath = TakeText(PathHomeBuild(PROC_PMGR_LOCK_DIR, PROC_PMGR_LOCK_FILE, nullptr));
    struct flock tLock;
    memset(&tLock, 0, sizeof tLock);
    tLock.l_type = F_WRLCK;
    tLock.l_whence = SEEK_SET;
    tLock.l_start = 0;
    tLock.l_len = 0;

    if (!bLock) {
        /* A query: look at the lock without taking it, and leave the file alone. */
        int iFd = RetryEintr([&] { return open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
        if (iFd < 0) {
            return FALSE;
        }
        BooleanT bHeld = RetryEintr([&] { return fcntl(iFd, F_GETLK, &tLock); }) == 0 && tLock.l_type != F_UNLCK;
        close(iFd);
        if (bHeld) {
            TraceMessageInline(40, 0, eTraceLevelLibNormal, "Process manager lock held by process %ld",
                               static_cast<long>(tLock.l_pid));
        }
        return bHeld;
    }

    int iFd = RetryEintr([&] { return open(strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (iFd < 0) {
        /* Without the lock nothing keeps a second manager out: the caller must not run. */
        TraceMessageInline(41, errno, eTraceLevelAlways, "Cannot open the process manager lock '%s': %s",
                           strPath.c_str(), strerror(errno));
        return TRUE;
    }
    if (RetryEintr([&] { return fcntl(iFd, F_SETLK, &tLock); }) != 0) {
        TraceMessageInline(42, errno, eTraceLevelLibNormal, "Process manager lock '%s' is held: %s", strPath.c_str(),
                           strerror(errno));
        close(iFd);
        return TRUE;
    }
    char acId[32];
    int iLength = snprintf(acId, sizeof acId, "%12ld\n", static_cast<long>(getpid()));
    if (pwrite(iFd, acId, static_cast<size_t>(iLength), 0) != iLength || ftruncate(iFd, iLength) != 0 ||
        fsync(iFd) != 0) {
        TraceMessageInline(43, errno, eTraceLevelAlways, "Failed to write the process manager lock '%s': %s",
                           strPath.c_str(), strerror(errno));
    }
    giPmgrLockFd = iFd;
    gtPmgrLockOwner = getpid();
    return FALSE;
}

/* ================================================================== the lists */

BooleanT ProcInsertSODProcess(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                              BooleanT bWaitForReady, BooleanT bOptional, BooleanT bInsertBefore,
                              const char *pstrInsertPoint)
{
    if (pstrNewEntry == nullptr) {
        return FALSE;
    }
    StnzT *pStanza = NewListStanza(PROC_SOD_CATEGORY, pstrNewEntry,
                                   {{PROC_KEY_RUN_ON_SERVER, bRunOnServer},
                                    {PROC_KEY_RUN_ON_CLIENT, bRunOnClient},
                                    {PROC_KEY_OPTIONAL, bOptional},
                                    {PROC_KEY_WAIT_FOR_READY, bWaitForReady}});
    if (pStanza == nullptr || !AddRunOrder(&pStanza)) {
        return FALSE;
    }
    return InsertStanza(pStanza, bInsertBefore, pstrInsertPoint);
}

BooleanT ProcInsertEODProcess(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                              long lExitDelay, BooleanT bInsertBefore, const char *pstrInsertPoint)
{
    if (pstrNewEntry == nullptr) {
        return FALSE;
    }
    StnzT *pStanza = NewListStanza(PROC_EOD_CATEGORY, pstrNewEntry,
                                   {{PROC_KEY_RUN_ON_SERVER, bRunOnServer}, {PROC_KEY_RUN_ON_CLIENT, bRunOnClient}});
    if (pStanza == nullptr) {
        return FALSE;
    }
    if (lExitDelay != 0 && !StnzSetKeywordFromInteger(&pStanza, PROC_KEY_WAIT, lExitDelay, TRUE)) {
        StnzRelease(&pStanza);
        return FALSE;
    }
    if (!AddRunOrder(&pStanza)) {
        return FALSE;
    }
    return InsertStanza(pStanza, bInsertBefore, pstrInsertPoint);
}

BooleanT ProcAddSODProcessToEnd(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                                BooleanT bWaitForReady, BooleanT bOptional)
{
    return ProcInsertSODProcess(pstrNewEntry, bRunOnServer, bRunOnClient, bWaitForReady, bOptional, FALSE, nullptr);
}

BooleanT ProcAddSODProcessToBegining(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                                     BooleanT bWaitForReady, BooleanT bOptional)
{
    return ProcInsertSODProcess(pstrNewEntry, bRunOnServer, bRunOnClient, bWaitForReady, bOptional, TRUE, nullptr);
}

BooleanT ProcAddEODProcessToEnd(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                                long lExitDelay)
{
    return ProcInsertEODProcess(pstrNewEntry, bRunOnServer, bRunOnClient, lExitDelay, FALSE, nullptr);
}

BooleanT ProcAddEODProcessToBegining(const char *pstrNewEntry, BooleanT bRunOnServer, BooleanT bRunOnClient,
                                     long lExitDelay)
{
    return ProcInsertEODProcess(pstrNewEntry, bRunOnServer, bRunOnClient, lExitDelay, TRUE, nullptr);
}
