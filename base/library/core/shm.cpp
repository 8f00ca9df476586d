/*
 * shm.cpp - System V shared memory and the installation's IPC keys.
 *
 * Owns the key rule and the key file's path (looked up once per process),
 * the per-process id counter for new segments, the list of segments this
 * process created (removed when its context is released), the clearing of
 * leftover segments when the process manager starts, and the guarded copy.
 * The layout of the process manager's segment is the process manager's
 * business.
 */
#include "shm.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg.h"
#include "context.h"
#include "list.h"
#include "mem.h"
#include "modhooks.h"
#include "path.h"
#include "stnz.h"
#include "sysbase.h"
#include "trace.h"

KT_TRACE_MODULE("SHM     ")

namespace {

/* The key file's path once it has been found. */
std::string gstrKeyFile;
bool gbLocateTraced = false;

/* Id of the key for the next new segment; every allocation attempt advances it. */
IpcIdT gtNextId = 0;

/* The process that built the segment list; only it removes the segments. */
pid_t gtListOwner = 0;

/* The guarded copy's jump context. */
sigjmp_buf gtCopyJump;
volatile sig_atomic_t gbCopying = 0;

/*
 * The key file: the first value of programs.cfg [Process Manager] "unix",
 * relative to the installation home.  Kept once found; a failed look-up is
 * tried again on the next call.
 */
bool KeyFilePath(std::string &strPath)
{
    if (!gstrKeyFile.empty()) {
        strPath = gstrKeyFile;
        return true;
    }
    if (!gbLocateTraced) {
        gbLocateTraced = true;
        TraceMessageInline(1, 0, eTraceLevelLibNormal, "Locating path for IPC key generation");
    }
    StnzKeyT *ptKey = nullptr;
    if (!CfgGetKey("programs.cfg", "Process Manager", "unix", &ptKey)) {
        TraceMessageInline(2, 0, eTraceLevelLibNormal, "Invalid programs file?");
        return false;
    }
    const char *pstrProgram = StnzKeyValue(ptKey, 1);
    bool bFound = pstrProgram != nullptr && pstrProgram[0] != '\0';
    if (bFound) {
        char *pstrPath = PathHomeBuild(pstrProgram, nullptr);
        bFound = pstrPath != nullptr;
        if (bFound) {
            gstrKeyFile = pstrPath;
            MemFree(pstrPath);
        }
    } else {
        TraceMessageInline(2, 0, eTraceLevelLibNormal, "Invalid programs file?");
    }
    StnzReleaseKey(&ptKey);
    if (bFound) {
        strPath = gstrKeyFile;
    }
    return bFound;
}

enum class RemoveResult { Removed, Gone, Failed };

/*
 * IPC_RMID, retried once a second while permission is lacking, at most
 * SHM_REMOVE_ATTEMPTS times.  A segment that no longer exists counts as gone.
 */
RemoveResult RemoveSegment(ShmIdT tShmId)
{
    for (int iAttempt = 1;; ++iAttempt) {
        if (shmctl(tShmId, IPC_RMID, nullptr) == 0) {
            return RemoveResult::Removed;
        }
        int iError = errno;
        if (iError == EINVAL || iError == EIDRM) {
            return RemoveResult::Gone;
        }
        if (iError != EPERM || iAttempt >= SHM_REMOVE_ATTEMPTS) {
            TraceMessageInline(3, iError, eTraceLevelAlways, "failed to remove shared memory %d after %d attempts: (%d) %s",
                               tShmId, iAttempt, iError, strerror(iError));
            return RemoveResult::Failed;
        }
        SysSleep(1);
    }
}

BooleanT MatchId(void *pCookie, void *oItem)
{
    return static_cast<ShmMemO>(oItem)->tId == *static_cast<ShmIdT *>(pCookie) ? TRUE : FALSE;
}

void ForgetSegment(ShmIdT tShmId)
{
    ListO oList = gtQbContext.sShm.oShmList;
    ListNodeO oNode = nullptr;
    if (oList != nullptr && ListSearch(oList, MatchId, &tShmId, &oNode)) {
        ListRemoveItem(oNode);
    }
}

BooleanT Attach(void **ppShmAddress, ShmIdT tShmId, int iFlags)
{
    if (ppShmAddress == nullptr || tShmId == SHM_NO_ID) {
        return FALSE;
    }
    void *pAddress = shmat(tShmId, nullptr, iFlags);
    if (pAddress == SHM_NOT_ATTACHED) {
        int iError = errno;
        TraceMessageInline(4, iError, eTraceLevelLibNormal, "failed to attach shared memory %d: (%d) %s", tShmId,
                           iError, strerror(iError));
        return FALSE;
    }
    *ppShmAddress = pAddress;
    return TRUE;
}

extern "C" void CopyFaultHandler(int)
{
    siglongjmp(gtCopyJump, 1);
}

/*
 * The copy itself, a byte at a time through volatile pointers so that it
 * stays a plain loop of loads and stores: the fault of a bad address must
 * happen here, not inside a library routine or a sanitizer's check (a bad
 * address, NULL included, is what this copy exists to survive).
 */
__attribute__((noinline, no_sanitize("address", "undefined"))) void CopyBytes(volatile ByteT *pTo, const volatile ByteT *pFrom,
                                                              long lCount)
{
    for (long i = 0; i < lCount; ++i) {
        pTo[i] = pFrom[i];
    }
}

} // namespace

/* ---- Keys ----------------------------------------------------------------- */

BooleanT IpcGetKey(IpcKeyT *pIpcKey, IpcIdT tIpcId)
{
    std::string strPath;
    struct stat tInfo;
    int iError = 0;
    bool bOk = pIpcKey != nullptr && tIpcId >= 0 && tIpcId <= IPC_MAX_ID && KeyFilePath(strPath);
    if (bOk && stat(strPath.c_str(), &tInfo) != 0) {
        iError = errno;
        bOk = false;
    }
    uint32_t lKey = 0;
    if (bOk) {
        lKey = static_cast<uint32_t>(tIpcId) << 24 | (static_cast<uint32_t>(tInfo.st_dev) & 0xFFu) << 16 |
               (static_cast<uint32_t>(tInfo.st_ino) & 0xFFFFu);
        /* Key 0 would be IPC_PRIVATE: a new segment on every use, never found again. */
        bOk = static_cast<IpcKeyT>(lKey) != IPC_PRIVATE;
    }
    if (!bOk) {
        TraceMessageInline(5, iError, eTraceLevelLibNormal, "Failed to get IPC key (%x,%x)",
                           static_cast<unsigned>(tIpcId), static_cast<unsigned>(iError));
        return FALSE;
    }
    *pIpcKey = static_cast<IpcKeyT>(lKey);
    return TRUE;
}

/* ---- Segments ------------------------------------------------------------- */

BooleanT ShmAllocate(ShmIdT *pShmId, long lSize)
{
    if (pShmId == nullptr || lSize <= 0) {
        TraceMessageInline(6, 0, eTraceLevelLibNormal, "failed to get %ld byes of shared memory: bad size", lSize);
        return FALSE;
    }
    if (gtQbContext.sShm.oShmList == nullptr) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "ShmAllocate: no segment list");
        return FALSE;
    }
    IpcKeyT tKey;
    if (!IpcGetKey(&tKey, gtNextId++)) {
        return FALSE;
    }
    ShmIdT tShmId = shmget(tKey, static_cast<size_t>(lSize), IPC_CREAT | IPC_EXCL | SHM_CREATE_MODE);
    if (tShmId < 0) {
        int iError = errno;
        TraceMessageInline(8, iError, eTraceLevelLibNormal, "failed to get %ld byes of shared memory: (%d) %s", lSize,
                           iError, strerror(iError));
        return FALSE;
    }
    ShmMemO oMem = ObjNew(ShmMemS, SHM_MEM_MAGIC, SHM_MEM_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oMem != nullptr) {
        oMem->tId = tShmId;
    }
    if (oMem == nullptr || !ListPushLastItem(gtQbContext.sShm.oShmList, &oMem)) {
        /* A segment that could not be recorded would outlive the process. */
        ObjRelease(oMem);
        RemoveSegment(tShmId);
        return FALSE;
    }
    TraceMessageInline(9, 0, eTraceLevelLibVerbose, "allocated %ld bytes of shared memory, key 0x%x id %d", lSize,
                       static_cast<unsigned>(tKey), tShmId);
    *pShmId = tShmId;
    return TRUE;
}

BooleanT ShmFree(ShmIdT *pShmId)
{
    if (pShmId == nullptr || *pShmId == SHM_NO_ID) {
        return FALSE;
    }
    if (RemoveSegment(*pShmId) == RemoveResult::Failed) {
        /* Kept in the list: the release of the context tries again. */
        return FALSE;
    }
    ForgetSegment(*pShmId);
    *pShmId = SHM_NO_ID;
    return TRUE;
}

BooleanT ShmAttach(void **ppShmAddress, ShmIdT tShmId)
{
    return Attach(ppShmAddress, tShmId, 0);
}

BooleanT ShmAttachReadOnly(void **ppShmAddress, ShmIdT tShmId)
{
    return Attach(ppShmAddress, tShmId, SHM_RDONLY);
}

BooleanT ShmDetach(void **ppShmAddress)
{
    if (ppShmAddress == nullptr || *ppShmAddress == SHM_NOT_ATTACHED) {
        return FALSE;
    }
    if (shmdt(*ppShmAddress) != 0) {
        int iError = errno;
        TraceMessageInline(10, iError, eTraceLevelLibNormal, "failed to detach shared memory at %p: (%d) %s",
                           *ppShmAddress, iError, strerror(iError));
        return FALSE;
    }
    *ppShmAddress = SHM_NOT_ATTACHED;
    return TRUE;
}

BooleanT ShmGetSize(ShmIdT tShmId, long *plSize)
{
    struct shmid_ds tStatus;
    if (plSize == nullptr || tShmId == SHM_NO_ID || shmctl(tShmId, IPC_STAT, &tStatus) != 0) {
        return FALSE;
    }
    *plSize = static_cast<long>(tStatus.shm_segsz);
    return TRUE;
}

void ShmSetId(ShmIdT *ptShmId, ShmIdT tShmId)
{
    if (ptShmId != nullptr) {
        *ptShmId = tShmId;
    }
}

BooleanT ShmCopy(void *pTo, void *pFrom, long lCount)
{
    TraceMessageInline(11, 0, eTraceLevelLibVerbose, "ShmCopy(%p, %p, %ld)", pTo, pFrom, lCount);
    if (lCount < 0 || gbCopying) {
        return FALSE;
    }
    if (lCount == 0) {
        return TRUE;
    }
    struct sigaction tGuard;
    struct sigaction tPrevious;
    memset(&tGuard, 0, sizeof tGuard);
    memset(&tPrevious, 0, sizeof tPrevious);
    tGuard.sa_handler = CopyFaultHandler;
    sigemptyset(&tGuard.sa_mask);
    gbCopying = 1;
    if (sigaction(SIGSEGV, &tGuard, &tPrevious) != 0) {
        gbCopying = 0;
        return FALSE;
    }
    volatile BooleanT bCopied = FALSE;
    /* The saved signal mask unblocks SIGSEGV again after the jump. */
    if (sigsetjmp(gtCopyJump, 1) == 0) {
        CopyBytes(static_cast<ByteT *>(pTo), static_cast<const ByteT *>(pFrom), lCount);
        bCopied = TRUE;
    }
    sigaction(SIGSEGV, &tPrevious, nullptr);
    gbCopying = 0;
    if (!bCopied) {
        TraceMessageInline(12, 0, eTraceLevelLibNormal, "ShmCopy: bad address met copying %ld bytes from %p to %p",
                           lCount, pFrom, pTo);
    }
    return bCopied;
}

/* ---- Module hooks --------------------------------------------------------- */

BooleanT ShmInitialize()
{
    if (gtQbContext.sProcess.tId != 1) {
        return TRUE;
    }
    for (IpcIdT tIpcId = 0; tIpcId <= IPC_MAX_ID; ++tIpcId) {
        IpcKeyT tKey;
        if (!IpcGetKey(&tKey, tIpcId)) {
            continue;
        }
        ShmIdT tShmId = shmget(tKey, 0, 0);
        struct shmid_ds tStatus;
        if (tShmId < 0 && errno == ENOENT) {
            continue;
        }
        if (tShmId < 0 || shmctl(tShmId, IPC_STAT, &tStatus) != 0) {
            int iError = errno;
            TraceMessageInline(13, iError, eTraceLevelAlways,
                               "ShmInitialize: failed to get status of shared memory block 0x%x, (%d) %s",
                               static_cast<unsigned>(tKey), iError, strerror(iError));
            return FALSE;
        }
        if (tStatus.shm_nattch > 0) {
            TraceMessageInline(14, 0, eTraceLevelAlways, "ShmInitialize: Quillbox shared memory key 0x%x is in use",
                               static_cast<unsigned>(tKey));
            return FALSE;
        }
        TraceMessageInline(15, 0, eTraceLevelNormal, "ShmInitialize: Removing unused shared memory with key 0x%x",
                           static_cast<unsigned>(tKey));
        if (RemoveSegment(tShmId) == RemoveResult::Failed) {
            return FALSE;
        }
    }
    return TRUE;
}

BooleanT ShmInitializeThread(QuillboxContextT *ptQbContext)
{
    if (ptQbContext->sShm.oShmList == nullptr &&
        !ListCreateFromPool(&ptQbContext->sShm.oShmList, SHM_MEM_MAGIC, MemGetDefaultPoolId())) {
        return FALSE;
    }
    gtListOwner = getpid();
    return TRUE;
}

void ShmReleaseThread(QuillboxContextT *ptQbContext)
{
    ListO oList = ptQbContext->sShm.oShmList;
    if (oList == nullptr) {
        return;
    }
    /* A forked copy of the creator leaves the creator's segments alone. */
    if (getpid() == gtListOwner) {
        for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            ShmIdT tShmId = static_cast<ShmMemO>(oNode->oData)->tId;
            TraceMessageInline(16, 0, eTraceLevelLibVerbose, "ShmReleaseThread: removing shared memory %d", tShmId);
            RemoveSegment(tShmId);
        }
    }
    ObjRelease(oList);
    ptQbContext->sShm.oShmList = nullptr;
}
