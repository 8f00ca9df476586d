/*
 * filetmp.cpp - temporary files in the installation's temporary directory.
 *
 * The directory is read from the configuration once per process for the
 * file operations (FileGetTmpDir reads it on every call).  Files are always
 * created afresh with O_CREAT|O_EXCL|O_NOFOLLOW: an existing name is left
 * alone and the new file gets a new name, so the open never writes through
 * a planted link, into a file someone else made, nor removes one.  Deleting all or one owner's files touches only
 * names of the unique-name shape.
 *
 * This process's framework id comes from the process context (the id the
 * process manager gave it; 0 before registration).
 */
#include "filetmp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "dirscan.h"
#include "file.h"
#include "path.h"
#include "sysinternal.h"
#include "trace.h"

KT_TRACE_MODULE("FILETMP ")

using ktsys::CopyToPool;
using ktsys::ErrnoKeeper;
using ktsys::Printable;
using ktsys::RetryEintr;

namespace {

/* New names tried for an output file whose name is taken. */
constexpr long kMaxRenames = 100;
constexpr long kMinOwner = 1;
constexpr long kMaxOwner = 9999;

BooleanT DefaultConfigString(char **ppstrValue, const char *, const char *, const char *, const char *pstrDefault)
{
    if (ppstrValue == nullptr || pstrDefault == nullptr) {
        return FALSE;
    }
    *ppstrValue = CopyToPool(pstrDefault, strlen(pstrDefault));
    return *ppstrValue != nullptr ? TRUE : FALSE;
}

SysConfigStringFnT gfnConfigString = DefaultConfigString;

/* The directory for the file operations, read once. */
std::string *gpstrTmpDir = nullptr;

unsigned long glCounter = 0;

std::string ReadTmpDir()
{
    char *pstrDefault = PathHomeBuild("tmp", static_cast<const char *>(nullptr));
    char *pstrValue = nullptr;
    std::string strDir;
    if (gfnConfigString(&pstrValue, "configure.cfg", "directories", "tmp", pstrDefault) && pstrValue != nullptr) {
        strDir = pstrValue;
    } else if (pstrDefault != nullptr) {
        strDir = pstrDefault;
    }
    if (pstrValue != nullptr) {
        MemFree(pstrValue);
    }
    if (pstrDefault != nullptr) {
        MemFree(pstrDefault);
    }
    return strDir;
}

const std::string &TmpDir()
{
    if (gpstrTmpDir == nullptr) {
        gpstrTmpDir = new std::string(ReadTmpDir());
    }
    return *gpstrTmpDir;
}

std::string TmpPath(const char *pstrName)
{
    return TmpDir() + "/" + pstrName;
}

/* A leaf name of letters, digits and '.', other than "." and "..". */
bool IsLeafName(const char *pstrName)
{
    if (pstrName == nullptr || *pstrName == '\0' || strcmp(pstrName, ".") == 0 || strcmp(pstrName, "..") == 0) {
        return false;
    }
    for (const char *p = pstrName; *p != '\0'; ++p) {
        char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) {
            return false;
        }
    }
    return true;
}

bool RefuseName(const char *pstrName)
{
    if (IsLeafName(pstrName)) {
        return false;
    }
    TraceMessageInline(1, 0, eTraceLevelAlways, "Refused temporary file name '%s'", Printable(pstrName));
    return true;
}

/*
 * The owner of a unique name, -1 for any other name.  A unique name is
 * exactly the 20 digits of "%05ld%05ld%010lu".
 */
long OwnerOfName(const char *pstrName)
{
    if (strlen(pstrName) != FILE_TMP_UNIQUE_NAME_LENGTH) {
        return -1;
    }
    long lOwner = 0;
    for (int i = 0; i < FILE_TMP_UNIQUE_NAME_LENGTH; ++i) {
        if (pstrName[i] < '0' || pstrName[i] > '9') {
            return -1;
        }
        if (i < 5) {
            lOwner = lOwner * 10 + (pstrName[i] - '0');
        }
    }
    return lOwner;
}

bool NameExists(const std::string &strPath)
{
    struct stat tInfo;
    return lstat(strPath.c_str(), &tInfo) == 0;
}

/* Opens a stream on a temporary file and wraps it in a new descriptor record. */
BooleanT OpenTmp(FileTmpDescriptorT *pHandle, const char *pstrFileName, bool bOutput)
{
    if (pHandle == nullptr || RefuseName(pstrFileName)) {
        return FALSE;
    }
    std::string strName = pstrFileName;
    std::string strPath = TmpPath(pstrFileName);
    int iFd;
    if (bOutput) {
        /* A name that is taken stays as it is (whoever made it): the file gets a new name, "<name>.<n>". */
        const int iFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        iFd = RetryEintr([&] { return open(strPath.c_str(), iFlags, 0600); });
        for (long lNext = 1; iFd < 0 && errno == EEXIST && lNext <= kMaxRenames; ++lNext) {
            strName = std::string(pstrFileName) + "." + std::to_string(lNext);
            strPath = TmpPath(strName.c_str());
            iFd = RetryEintr([&] { return open(strPath.c_str(), iFlags, 0600); });
        }
    } else {
        iFd = RetryEintr([&] { return open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    }
    FILE *pFile = iFd >= 0 ? fdopen(iFd, bOutput ? "wb" : "rb") : nullptr;
    auto *ptRecord = pFile != nullptr ? static_cast<FileTmpDescriptorS *>(
                                            MemAllocateFromPool(sizeof(FileTmpDescriptorS), MemGetDefaultPoolId()))
                                      : nullptr;
    if (ptRecord == nullptr) {
        ErrnoKeeper tKeep;
        TraceMessageInline(2, tKeep.Value(), eTraceLevelAlways, "Failed to open temporary file '%s': %s",
                           strPath.c_str(), strerror(tKeep.Value()));
        if (pFile != nullptr) {
            fclose(pFile);
        } else if (iFd >= 0) {
            close(iFd);
        }
        return FALSE;
    }
    ptRecord->pfileHandle = pFile;
    ptRecord->pstrFileName = CopyToPool(strName);
    *pHandle = ptRecord;
    return TRUE;
}

struct DeleteScanS {
    long lOwner; /* -1: every owner */
    bool bAllDeleted;
};

BooleanT DeleteUniqueEntry(const char *pstrRootDir, const char *pstrName, void *pCookie)
{
    auto *ptScan = static_cast<DeleteScanS *>(pCookie);
    long lOwner = OwnerOfName(pstrName);
    if (lOwner < 0 || (ptScan->lOwner >= 0 && lOwner != ptScan->lOwner)) {
        return TRUE;
    }
    std::string strPath = std::string(pstrRootDir) + "/" + pstrName;
    TraceMessageInline(3, 0, eTraceLevelLibVerbose, "Delete file \"%s\"", strPath.c_str());
    if (!FileDelete(strPath.c_str()) && errno != ENOENT) {
        ptScan->bAllDeleted = false;
    }
    return TRUE;
}

BooleanT DeleteUnique(long lOwner)
{
    DeleteScanS tScan{lOwner, true};
    BooleanT bScanned = DirScan(TmpDir().c_str(), DeleteUniqueEntry, &tScan);
    return bScanned && tScan.bAllDeleted ? TRUE : FALSE;
}

} // namespace

void FileTmpSetConfigStringReader(SysConfigStringFnT fnReader)
{
    gfnConfigString = fnReader != nullptr ? fnReader : DefaultConfigString;
    delete gpstrTmpDir;
    gpstrTmpDir = nullptr;
}

char *FileGetTmpDir()
{
    return CopyToPool(ReadTmpDir());
}

BooleanT FileTmpOpenOutput(FileTmpDescriptorT *pHandle, const char *pstrFileName)
{
    return OpenTmp(pHandle, pstrFileName, true);
}

BooleanT FileTmpOpenInput(FileTmpDescriptorT *pHandle, const char *pstrFileName)
{
    return OpenTmp(pHandle, pstrFileName, false);
}

BooleanT FileTmpOpenUnique(FileTmpDescriptorT *)
{
    return FALSE;
}

BooleanT FileTmpClose(FileTmpDescriptorT *pHandle)
{
    if (pHandle == nullptr || *pHandle == nullptr) {
        return FALSE;
    }
    FileTmpDescriptorT ptRecord = *pHandle;
    BooleanT bResult = TRUE;
    if (ptRecord->pfileHandle != nullptr && fclose(ptRecord->pfileHandle) != 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(4, tKeep.Value(), eTraceLevelAlways, "Failed to close temporary file '%s': %s",
                           Printable(ptRecord->pstrFileName), strerror(tKeep.Value()));
        bResult = FALSE;
    }
    if (ptRecord->pstrFileName != nullptr) {
        MemFree(ptRecord->pstrFileName);
    }
    MemFree(ptRecord);
    *pHandle = nullptr;
    return bResult;
}

BooleanT FileTmpWriteString(FileTmpDescriptorT handle, const char *pstrSource)
{
    if (handle == nullptr || handle->pfileHandle == nullptr || pstrSource == nullptr) {
        return FALSE;
    }
    return fputs(pstrSource, handle->pfileHandle) >= 0 ? TRUE : FALSE;
}

BooleanT FileTmpReadString(FileTmpDescriptorT handle, char *pstrBuffer, long *plSize)
{
    if (handle == nullptr || handle->pfileHandle == nullptr || pstrBuffer == nullptr || plSize == nullptr ||
        *plSize < 1) {
        return FALSE;
    }
    size_t lRoom = static_cast<size_t>(*plSize - 1);
    size_t lStored = 0;
    while (lStored < lRoom) {
        size_t lRead = fread(pstrBuffer + lStored, 1, lRoom - lStored, handle->pfileHandle);
        if (lRead == 0) {
            break;
        }
        lStored += lRead;
    }
    pstrBuffer[lStored] = '\0';
    *plSize = static_cast<long>(lStored) + 1;
    return ferror(handle->pfileHandle) ? FALSE : TRUE;
}

BooleanT FileTmpDelete(const char *pstrFileName)
{
    if (RefuseName(pstrFileName)) {
        return FALSE;
    }
    return FileDelete(TmpPath(pstrFileName).c_str());
}

BooleanT FileTmpDeleteAll()
{
    return DeleteUnique(-1);
}

BooleanT FileTmpCreateUniqueName(char **ppstrFileName, ProcIdT tOwner)
{
    if (ppstrFileName == nullptr) {
        return FALSE;
    }
    long lOwnId = static_cast<long>(ContextGet()->sProcess.tId);
    char acName[64];
    for (;;) {
        unsigned long lCount = ++glCounter;
        snprintf(acName, sizeof acName, "%05ld%05ld%010lu", static_cast<long>(tOwner), lOwnId, lCount);
        if (!NameExists(TmpPath(acName))) {
            break;
        }
    }
    *ppstrFileName = CopyToPool(acName, strlen(acName));
    return *ppstrFileName != nullptr ? TRUE : FALSE;
}

BooleanT FileTmpCreateUniquePath(char **ppstrFileName, ProcIdT tOwner)
{
    char *pstrName = nullptr;
    if (ppstrFileName == nullptr || !FileTmpCreateUniqueName(&pstrName, tOwner)) {
        return FALSE;
    }
    *ppstrFileName = CopyToPool(TmpPath(pstrName));
    MemFree(pstrName);
    return *ppstrFileName != nullptr ? TRUE : FALSE;
}

BooleanT FileTmpDeleteOwnedFiles(ProcIdT tOwner)
{
    if (tOwner < kMinOwner || tOwner > kMaxOwner) {
        return FALSE;
    }
    return DeleteUnique(tOwner);
}
