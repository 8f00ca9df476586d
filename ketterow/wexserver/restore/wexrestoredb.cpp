/*
 * wexrestoredb.cpp - the database-backup file of a restore (see wexrestoredb.h).
 */
#include "wexrestoredb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "coding.h"
#include "filetmp.h"
#include "ktrelrec.h"
#include "list.h"
#include "msgwait.h"
#include "mem.h"
#include "objserial.h"
#include "procapi.h"
#include "productlog.h"
#include "strbase.h"
#include "trace.h"
#include "wexserver.h"
#include "wexunxrs.h"
#include "wexzlib.h"

// Finds a packed database file by descriptor, then either passes its contents to the listener or
// deletes it. Both entry points, WexRestoreProcessDBBackup and WexRestoreRemoveDBFile, start with
// WexRestoreFindDBBackupFile, which accepts a file only after WexRestoreValidateDBBackupFile has
// checked it. A successful lookup leaves two descriptors open in the WexDBFileT: the file and the
// directory that holds it. The caller unlinks through that directory descriptor first and calls
// WexRestoreCloseDBFile last, because closing resets both to -1.
KT_TRACE_MODULE("WEXRESTORE")

namespace {

// Resetting the descriptor to -1 makes a second call harmless, so cleanup paths can call this
// without tracking what is still open.
void CloseFd(int *piFd)
{
    if (*piFd >= 0) {
        close(*piFd);
        *piFd = -1;
    }
}

/* The regular file pstrLeaf inside iDir, never through a link; -1 when there is none. */
int OpenRegular(int iDir, const char *pstrLeaf)
{
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the fstat below then rejects
    // anything that is not a regular file.
    int iFd = openat(iDir, pstrLeaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat tStat {};
    if (iFd >= 0 && (fstat(iFd, &tStat) != 0 || !S_ISREG(tStat.st_mode))) {
        CloseFd(&iFd);
        errno = EINVAL;
    }
    return iFd;
}

// Reads exactly n bytes from offset llAt, looping over short reads. End of file before n bytes
// counts as failure, so true means the whole buffer is filled. pread leaves the descriptor's file
// position unchanged.
bool ReadAt(int iFd, void *p, size_t n, off_t llAt)
{
    auto *pb = static_cast<uint8_t *>(p);
    while (n > 0) {
        ssize_t nRead = pread(iFd, pb, n, llAt);
        if (nRead <= 0) {
            return false;
        }
        pb += nRead;
        n -= static_cast<size_t>(nRead);
        llAt += nRead;
    }
    return true;
}

/* Removes a directory this process made and everything in it (one level: the container holds files only). */
void RemoveTree(const std::string &strDirectory)
{
    int iDir = open(strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success fdopendir takes over iDir and closedir releases it; CloseFd below covers only the
    // case where no stream was made.
    DIR *p = iDir >= 0 ? fdopendir(iDir) : nullptr;
    if (p == nullptr) {
        CloseFd(&iDir);
    }
    for (dirent *e = p != nullptr ? readdir(p) : nullptr; e != nullptr; e = readdir(p)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            unlinkat(dirfd(p), e->d_name, 0);
        }
    }
    if (p != nullptr) {
        closedir(p);
    }
    // rmdir succeeds only on an empty directory, so it has to come after the unlink loop.
    rmdir(strDirectory.c_str());
}

} // namespace

bool WexRestoreIsDBSource(const std::string &strSource)
{
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is the
    // leaf. Only the prefix is compared: "/vol/.GRAK_DATABASE_BACKUP_2" matches, while a path
    // ending in a slash has an empty leaf and does not.
    std::string strLeaf = strSource.substr(strSource.find_last_of('/') + 1);
    return strLeaf.compare(0, strlen(WEX_DB_BACKUP_NAME), WEX_DB_BACKUP_NAME) == 0;
}

void WexRestoreCloseDBFile(WexDBFileT *pt)
{
    CloseFd(&pt->iFd);
    CloseFd(&pt->iDir);
}

bool WexRestoreValidateDBBackupFile(int iFd, std::string *pstrWhy)
{
    uint8_t abSize[WEX_ZLIB_SIZE_FIELD];
    if (!ReadAt(iFd, abSize, sizeof abSize, 0)) {
        *pstrWhy = "Failed to read DB backup file header length, read 0 bytes";
        return false;
    }
    struct stat tStat {};
    uint32_t ulSize = kt::GetLe32(abSize);
    // The size comes from the file itself, so it is bounded before it sets the buffer length
    // below. The subtraction is done in signed 64 bits: with a 4-byte size field, a 100-byte file
    // may declare at most 96 bytes of header, and 97 is rejected.
    if (fstat(iFd, &tStat) != 0 || ulSize == 0 || ulSize > WEX_ZLIB_MAX_HEADER_LIST ||
        static_cast<int64_t>(ulSize) > static_cast<int64_t>(tStat.st_size) - WEX_ZLIB_SIZE_FIELD) {
        *pstrWhy = "Header > file_len. Not a db file";
        return false;
    }
    std::vector<uint8_t> vHead(ulSize);
    if (!ReadAt(iFd, vHead.data(), vHead.size(), WEX_ZLIB_SIZE_FIELD)) {
        *pstrWhy = "Failed to read DB backup file header";
        return false;
    }
    ObjTemplateT tTemplate = nullptr;
    ObjTemplateCreate(&tTemplate, WexZlibFileHeaderS, WEX_ZLIB_FILE_HEADER_MAGIC, WEX_ZLIB_FILE_HEADER_DESCRIPTOR,
                      nullptr);
    void *oResult = nullptr;
    bool bList = ObjReconstructFromMemory(&oResult, vHead.data(), static_cast<long>(ulSize)) &&
                 ObjCheckType(oResult, LIST_MAGIC);
    // The object is needed only for its type, so it is released whether or not it turned out to be
    // a list.
    if (oResult != nullptr) {
        ObjRelease(oResult);
    }
    if (!bList) {
        *pstrWhy = "Reconstructed object is not a list";
    }
    return bList;
}

bool WexRestoreFindDBBackupFile(const std::string &strRoot, WexDBFileT *pt)
{
    // Closes whatever an earlier lookup left in *pt, so the caller must pass an initialised
    // structure, whose descriptors start at -1.
    WexRestoreCloseDBFile(pt);
    pt->bNotDBFile = false;
    size_t nSlash = strRoot.find_last_of('/');
    // A path without a slash, an empty one or "/" alone has no parent and leaf to split, so
    // nothing is looked up.
    if (nSlash == std::string::npos || strRoot.size() <= 1) {
        return false;
    }
    // "/vol/r1" splits into "/vol" and "r1"; "/r1" has its slash at 0, where substr would give an
    // empty parent, hence the explicit "/".
    std::string strParent = nSlash == 0 ? "/" : strRoot.substr(0, nSlash);
    std::string strLeaf = strRoot.substr(nSlash + 1);
    /* No link in the path leads the lookup (or the deletion that follows it) elsewhere. */
    int iParent = WexUnxOpenPath(strParent);
    if (iParent < 0) {
        return false;
    }
    std::string strWhy;
    int iRoot = WexUnxOpenDirectory(iParent, strLeaf.c_str());
    if (iRoot < 0) {
        /* The restore path itself: a single-file restore of the database backup. */
        int iFd = OpenRegular(iParent, strLeaf.c_str());
        // On a match iParent and iFd both pass to *pt, so neither is closed here.
        if (iFd >= 0 && WexRestoreValidateDBBackupFile(iFd, &strWhy)) {
            *pt = WexDBFileT{iParent, strLeaf, iFd, strRoot, false};
            return true;
        }
        if (iFd >= 0) {
            TraceMessageInline(50, 0, eTraceLevelNormal, "Single file restore, but not database file");
            // Set only when a regular file was opened and failed validation;
            // WexRestoreProcessDBBackup uses it to tell an ordinary single-file restore from a
            // missing database file.
            pt->bNotDBFile = true;
        }
        CloseFd(&iFd);
        close(iParent);
        return false;
    }
    // iRoot is an independent descriptor, so the parent is no longer needed once it is open.
    close(iParent);
    // Copy 0 is the plain name, copy 1 adds "_1", and so on. An invalid file is traced and
    // skipped, but the first name that cannot be opened ends the search: with "_1" absent, "_2" is
    // not tried.
    for (long lCopy = 0;; ++lCopy) {
        std::string strName = WEX_DB_BACKUP_NAME;
        if (lCopy > 0) {
            strName += "_" + std::to_string(lCopy);
        }
        int iFd = OpenRegular(iRoot, strName.c_str());
        if (iFd < 0) {
            if (lCopy == 0) {
                TraceMessageInline(51, 0, eTraceLevelNormal, "Database backup file does not exist");
            }
            break;
        }
        if (WexRestoreValidateDBBackupFile(iFd, &strWhy)) {
            *pt = WexDBFileT{iRoot, strName, iFd, strRoot + "/" + strName, false};
            return true;
        }
        TraceMessageInline(52, 0, eTraceLevelNormal, "%s: %s", strName.c_str(), strWhy.c_str());
        close(iFd);
    }
    TraceMessageInline(53, 0, eTraceLevelNormal, "Failed to find and DB backup files");
    close(iRoot);
    return false;
}

namespace {

/*
 * A new private directory named as the framework names temporary files
 * (this process's id in it): the listener takes a restore directory only
 * from the process that made it.  "" on failure.
 */
std::string MakeUniqueDirectory(const std::string &strTmp)
{
    for (int iTry = 0; iTry < 16; ++iTry) {
        char *pstrName = nullptr;
        if (!FileTmpCreateUniqueName(&pstrName, ProcGetId())) {
            return "";
        }
        std::string strPath = strTmp + "/" + pstrName;
        MemFree(pstrName);
        // mkdir creates the name or fails in one step, so an existing directory is never adopted.
        // Only EEXIST is worth another name; other errors end the attempt, and mode 0700 keeps
        // other users out of the unpacked database.
        if (mkdir(strPath.c_str(), 0700) == 0) {
            return strPath;
        }
        if (errno != EEXIST) {
            return "";
        }
    }
    return "";
}

} // namespace

bool WexRestoreProcessDBBackup(const std::string &strRoot, const std::string &strTmp)
{
    WexDBFileT tFile;
    if (!WexRestoreFindDBBackupFile(strRoot, &tFile)) {
        // An ordinary file at the restore path counts as success and is left in place.
        if (tFile.bNotDBFile) {
            return true;
        }
        WexServerLog(goParent, 0, eKtLogLevelInformation,
                     "Failed to find database restore file.Database will not be restored.");
        return false;
    }
    bool bOk = false;
    std::string strDirectory = MakeUniqueDirectory(strTmp);
    if (strDirectory.empty()) {
        TraceMessageInline(54, errno, eTraceLevelNormal, "Failed to create temp path for DB file uncompress");
    } else {
        /* The container is read through the descriptor that was checked, never through its name again. */
        std::string strSelf = "/proc/self/fd/" + std::to_string(tFile.iFd);
        if (!WexZlibUncompress(strSelf.c_str(), strDirectory.c_str())) {
            TraceMessageInline(55, 0, eTraceLevelNormal, "Failed to uncompress DB file %s to %s",
                               tFile.strPath.c_str(), strDirectory.c_str());
        } else {
            auto *oRequest = static_cast<KtDBRestoreRequestO>(KtRecNew(KT_DBRESTORE_REQUEST_MAGIC));
            void *oReply = nullptr;
            if (oRequest != nullptr) {
                oRequest->pstrPathToDir = StrDuplicateIntoPool(strDirectory.c_str(), MemGetDefaultPoolId());
                oRequest->pstrPrimaryPath = StrDuplicateIntoPool(strRoot.c_str(), MemGetDefaultPoolId());
            }
            // The tests run in order: no request means no message is sent, and the reply's type is
            // checked before the next branch casts it to read bSuccess.
            if (oRequest == nullptr ||
                !MsgWaitInterchangeTimeoutInternal(&oReply, goKtListener, KT_DBBACKUP_RESTORE_REQUEST_MSG, oRequest,
                                                   KT_DBBACKUP_RESTORE_REPLY_MSG, KT_DBRESTORE_REPLY_MAGIC, 300) ||
                !KtRecCheck(oReply, KT_DBRESTORE_REPLY_MAGIC)) {
                TraceMessageInline(56, 0, eTraceLevelNormal, "DB restore message to listener failed");
            } else if (static_cast<KtDBRestoreReplyO>(oReply)->bSuccess) {
                WexServerLog(goParent, 0, eKtLogLevelInformation, "Database restore succeeded");
                bOk = true;
            } else {
                TraceMessageInline(57, 0, eTraceLevelNormal, "Database backup failed");
            }
            if (oReply != nullptr) {
                ObjRelease(oReply);
            }
            if (oRequest != nullptr) {
                ObjRelease(oRequest);
            }
        }
    }
    // Reached with bOk false from each failure after the lookup: no directory, failed unpacking,
    // failed messaging or a refusal by the listener.
    if (!bOk) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Database restore failed. Check ketterow log.");
    }
    // The unlink must precede the close, which sets iDir to -1. The container is removed on
    // failure as well as on success.
    unlinkat(tFile.iDir, tFile.strLeaf.c_str(), 0);
    WexRestoreCloseDBFile(&tFile);
    if (!strDirectory.empty()) {
        // Runs after the message exchange has returned, so the unpacked files exist for as long as
        // the listener's reply is awaited.
        RemoveTree(strDirectory);
    }
    return bOk;
}

void WexRestoreRemoveDBFile(const std::string &strRoot)
{
    WexDBFileT tFile;
    if (!WexRestoreFindDBBackupFile(strRoot, &tFile)) {
        TraceMessageInline(58, 0, eTraceLevelNormal, "No DB backup file present");
        return;
    }
    /* The directory's times were restored already: removing the file must not change them. */
    struct stat tDir {};
    // Taken before the unlink, which itself updates the directory's modification time. If fstat
    // fails, tDir stays zeroed, and bTimes keeps those zeros from being written back as 1970
    // dates.
    bool bTimes = fstat(tFile.iDir, &tDir) == 0;
    if (unlinkat(tFile.iDir, tFile.strLeaf.c_str(), 0) == 0) {
        // futimens expects the access time first and the modification time second.
        const timespec atTimes[2] = {tDir.st_atim, tDir.st_mtim};
        if (bTimes) {
            futimens(tFile.iDir, atTimes);
        }
        TraceMessageInline(59, 0, eTraceLevelNormal, "DB backup file %s deleted", tFile.strPath.c_str());
    } else {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to delete Database backup file %s.", tFile.strPath.c_str());
    }
    WexRestoreCloseDBFile(&tFile);
}
