/*
 * ktconfigupdate.cpp - carries the settings of a previous installation into
 * this one: every configuration file of a folder of old configuration files
 * is merged into the file of the same name in <home>/config, the old values
 * winning except where an exceptions file keeps the new ones, and except
 * for the configurator's own stanzas.  A file that is new to this
 * installation, or that cannot be merged, is copied over unchanged.
 *
 *     ktconfigupdate <directory containing old configs> [<exceptions file>]
 *
 * Exceptions file: stanzas titled "Exception" with the keys "file",
 * "title", "category" (optional), "allkeys" (TRUE keeps the whole new
 * stanza) and "keys" (the keywords whose new values stay).
 *
 * Merged files are saved by the stanza writers and copies are written as
 * "<file>.new", synced and renamed, so a failed save or copy leaves the new
 * file as it was.  Exit status 0 when every file went through, 255 after
 * the usage, for an exceptions file that cannot be read, or when a file
 * could be neither merged nor copied (named on the standard error; the
 * other files still go through).  The program does not register with the
 * process framework.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "dirscan.h"
#include "holders.h"
#include "objwrap.h"
#include "path.h"
#include "stnzfile.h"
#include "strbase.h"
#include "trace.h"
#include "tracefile.h"

KT_TRACE_MODULE("CFGUPD  ")

namespace {

constexpr int kFailed = 255;
constexpr size_t kTraceBufferSize = 32768;
constexpr size_t kMaxConfigFileBytes = 64UL << 20;

/* One exception: the stanza [category:title] of a file whose new values stay (all, or those of some keys). */
struct KtConfigExceptionS {
    std::string pstrFile;
    std::string pstrCategory;
    std::string pstrTitle;
    bool bAllKeys = false;
    std::vector<std::string> oKeys;
};

/* (file, category, title), each folded to lower case: names compare without case, an absent one as empty. */
using ExceptionKeyT = std::tuple<std::string, std::string, std::string>;
using ExceptionMapT = std::map<ExceptionKeyT, KtConfigExceptionS>;

/* The merge of one file. */
struct KtConfigUpdateContextS {
    const ExceptionMapT *oExceptions = nullptr;
    ListO oTargetList = nullptr;
    std::string pstrFileName;
    std::string pstrConfigHome;
};

std::string Folded(const char *pstr)
{
    std::string str = pstr != nullptr ? pstr : "";
    for (char &c : str) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return str;
}

bool NameIs(const char *pstrName, const char *pstrWanted)
{
    return pstrName != nullptr && StrCompareNoCase(pstrName, pstrWanted) == 0;
}

std::string Shown(const std::string &str)
{
    std::string strOut;
    for (unsigned char c : str) {
        if (c < 0x20 || c == 0x7f) {
            char acEscape[8];
            snprintf(acEscape, sizeof acEscape, "\\x%02x", c);
            strOut += acEscape;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut;
}

/* ---- The exceptions ------------------------------------------------------------------ */

bool ConvertException(StnzT *pStanza, KtConfigExceptionS &tException)
{
    if (!NameIs(pStanza->pstrTitle, "Exception")) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Stanza '%s' is not an Exception",
                           Shown(pStanza->pstrTitle != nullptr ? pStanza->pstrTitle : "").c_str());
        return false;
    }
    auto fnText = [&](const char *pstrKeyword) -> std::string {
        StnzKeyT *pKey = nullptr;
        if (!StnzGetKey(&pKey, pStanza, pstrKeyword) || pKey == nullptr) {
            return "";
        }
        const char *pstrValue = StnzKeyValue(pKey, 1);
        return pstrValue != nullptr ? pstrValue : "";
    };
    tException.pstrFile = fnText("file");
    tException.pstrTitle = fnText("title");
    tException.pstrCategory = fnText("category");
    if (tException.pstrFile.empty() || tException.pstrTitle.empty()) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "Exception without 'file' or 'title'");
        return false;
    }
    tException.bAllKeys = StrCompareNoCase(fnText("allkeys").c_str(), "TRUE") == 0;
    StnzKeyT *pKeys = nullptr;
    if (StnzGetKey(&pKeys, pStanza, "keys") && pKeys != nullptr) {
        for (long i = 1; i <= StnzKeyValueCount(pKeys); ++i) {
            const char *pstrValue = StnzKeyValue(pKeys, i);
            if (pstrValue != nullptr && *pstrValue != '\0') {
                tException.oKeys.emplace_back(pstrValue);
            }
        }
    }
    if (!tException.bAllKeys && tException.oKeys.empty()) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Exception for '%s' [%s] names no keys",
                           Shown(tException.pstrFile).c_str(), Shown(tException.pstrTitle).c_str());
        return false;
    }
    return true;
}

bool ReadExceptions(const char *pstrPath, ExceptionMapT &mExceptions)
{
    kt::Held<ListS> oList;
    if (!StnzLoadStanzaListFromFile(oList.Slot(), pstrPath)) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Failed to load exceptions file '%s'", Shown(pstrPath).c_str());
        return false;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        StnzT *pStanza = oNode->oData != nullptr ? ObjGetStanza(oNode->oData) : nullptr;
        if (pStanza == nullptr) {
            continue;
        }
        KtConfigExceptionS tException;
        if (!ConvertException(pStanza, tException)) {
            return false;
        }
        ExceptionKeyT tKey{Folded(tException.pstrFile.c_str()), Folded(tException.pstrCategory.c_str()),
                           Folded(tException.pstrTitle.c_str())};
        mExceptions.emplace(std::move(tKey), std::move(tException)); /* of two equal ones the first counts */
    }
    return true;
}

const KtConfigExceptionS *FindException(const KtConfigUpdateContextS &tContext, const char *pstrCategory,
                                        const char *pstrTitle)
{
    if (tContext.oExceptions == nullptr) {
        return nullptr;
    }
    auto it = tContext.oExceptions->find(
        ExceptionKeyT{Folded(tContext.pstrFileName.c_str()), Folded(pstrCategory), Folded(pstrTitle)});
    return it != tContext.oExceptions->end() ? &it->second : nullptr;
}

bool ExceptionKeeps(const KtConfigExceptionS &tException, const char *pstrKeyword)
{
    for (const std::string &strKey : tException.oKeys) {
        if (StrCompareNoCase(strKey.c_str(), pstrKeyword) == 0) {
            return true;
        }
    }
    return false;
}

/* ---- The merge ------------------------------------------------------------------------ */

/* The old "Value" becomes the one value of the new stanza's first "Value" key, in its place. */
bool SetValueInPlace(StnzT **ppTarget, const StnzKeyT *pOldValue)
{
    StnzT *pTarget = *ppTarget;
    const char *pstrValue = StnzKeyValue(const_cast<StnzKeyT *>(pOldValue), 1);
    for (long i = 0; i < pTarget->lKeyCount; ++i) {
        StnzKeyT *pKey = pTarget->apKeys[i];
        if (pKey == nullptr || !NameIs(pKey->pstrKeyword, "Value")) {
            continue;
        }
        StnzKeyT *pNew = nullptr;
        if (!StnzCreateKey(&pNew, pKey->pstrKeyword, 1)) {
            return false;
        }
        if (pstrValue != nullptr && !StnzAddValueToKey(&pNew, pstrValue)) {
            StnzReleaseKey(&pNew);
            return false;
        }
        StnzReleaseKey(&pTarget->apKeys[i]);
        pTarget->apKeys[i] = pNew;
        return true;
    }
    StnzKeyT *pNew = nullptr;
    if (!StnzKeyCopy(&pNew, const_cast<StnzKeyT *>(pOldValue))) {
        return false;
    }
    while (StnzKeyValueCount(pNew) > 1) {
        StnzRemoveValueFromKey(pNew, StnzKeyValueCount(pNew));
    }
    if (!StnzAddKeyToStanza(ppTarget, &pNew)) {
        StnzReleaseKey(&pNew);
        return false;
    }
    return true;
}

bool MergeStanza(KtConfigUpdateContextS &tContext, StnzT *pOld)
{
    const char *pstrCategory = pOld->pstrCatagory;
    const char *pstrTitle = pOld->pstrTitle;
    /* The configurator's own stanzas are never taken, neither added nor merged (not even a "Value"). */
    if (NameIs(pstrTitle, "Configurator")) {
        return true;
    }
    kt::Held<ObjStanzaS> oTarget;
    if (!StnzListFindStanzaObject(oTarget.Slot(), tContext.oTargetList, pstrCategory, pstrTitle) || !oTarget) {
        kt::Owned<StnzT, StnzRelease> pCopy;
        if (!StnzCopy(&pCopy.Ref(), pOld)) {
            return false;
        }
        ObjStanzaO oNew = ObjStanzaNew(pCopy.Get());
        if (oNew == nullptr) {
            return false;
        }
        pCopy.Release();
        if (!ListPushLastItem(tContext.oTargetList, &oNew)) {
            ObjRelease(oNew);
            return false;
        }
        return true;
    }
    StnzT **ppTarget = ObjGetStanzaPointer(oTarget.Get());
    const KtConfigExceptionS *ptException = FindException(tContext, pstrCategory, pstrTitle);
    StnzKeyT *pValue = nullptr;
    if (StnzGetKey(&pValue, pOld, "Value") && pValue != nullptr) {
        if (ptException != nullptr && (ptException->bAllKeys || ExceptionKeeps(*ptException, "value"))) {
            return true;
        }
        return SetValueInPlace(ppTarget, pValue);
    }
    kt::Owned<StnzT, StnzRelease> pMerged;
    if (ptException != nullptr) {
        if (ptException->bAllKeys) {
            return true;
        }
        if (!StnzCopy(&pMerged.Ref(), *ppTarget)) {
            return false;
        }
        for (long i = 0; i < pOld->lKeyCount; ++i) {
            StnzKeyT *pKey = pOld->apKeys[i];
            if (pKey == nullptr) {
                continue;
            }
            if (ExceptionKeeps(*ptException, pKey->pstrKeyword)) {
                TraceMessageInline(20, 0, eTraceLevelLibNormal, "Skip exception key '%s'",
                                   Shown(pKey->pstrKeyword != nullptr ? pKey->pstrKeyword : "").c_str());
                continue;
            }
            StnzKeyT *pCopy = nullptr;
            if (!StnzKeyCopy(&pCopy, pKey)) {
                return false;
            }
            if (!StnzReplaceKeyInStanza(&pMerged.Ref(), &pCopy)) {
                StnzReleaseKey(&pCopy);
                return false;
            }
        }
    } else if (!StnzCopy(&pMerged.Ref(), pOld)) {
        return false;
    }
    if (!StnzListReplaceStanza(tContext.oTargetList, pMerged.Get())) {
        return false;
    }
    pMerged.Release(); /* the list took it over */
    return true;
}

/* Merges the old file into the new one and saves it; false when any step failed (nothing saved then). */
bool MergeFile(KtConfigUpdateContextS &tContext, const std::string &strOld, const std::string &strNew)
{
    struct stat tInfo;
    if (stat(strNew.c_str(), &tInfo) != 0 || !S_ISREG(tInfo.st_mode)) {
        return false;
    }
    kt::Held<ListS> oNewList;
    kt::Held<ListS> oOldList;
    if (!StnzLoadStanzaListFromFile(oNewList.Slot(), strNew.c_str())) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Failed to load '%s'", Shown(strNew).c_str());
        return false;
    }
    if (!StnzLoadStanzaListFromFile(oOldList.Slot(), strOld.c_str())) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Failed to load '%s'", Shown(strOld).c_str());
        return false;
    }
    tContext.oTargetList = oNewList.Get();
    for (ListNodeO oNode = oOldList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        StnzT *pOld = oNode->oData != nullptr ? ObjGetStanza(oNode->oData) : nullptr;
        if (pOld != nullptr && !MergeStanza(tContext, pOld)) {
            /* The walk never stops early. */
            TraceMessageInline(32, 0, eTraceLevelAlways, "Failed to merge [%s] of '%s'",
                               Shown(pOld->pstrTitle != nullptr ? pOld->pstrTitle : "").c_str(),
                               Shown(strOld).c_str());
        }
    }
    tContext.oTargetList = nullptr;
    if (!StnzSaveStanzaListToFile(oNewList.Get(), strNew.c_str())) {
        TraceMessageInline(33, 0, eTraceLevelAlways, "Failed to save '%s'", Shown(strNew).c_str());
        return false;
    }
    TraceMessageInline(34, 0, eTraceLevelLibNormal, "Successfully updated '%s'", Shown(strNew).c_str());
    return true;
}

/* ---- The copy --------------------------------------------------------------------------- */

bool ReadWhole(const std::string &strPath, std::string &strData)
{
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return false;
    }
    kt::UniqueFd tFd(iFd);
    struct stat tInfo;
    if (fstat(iFd, &tInfo) != 0 || !S_ISREG(tInfo.st_mode)) {
        errno = EINVAL;
        return false;
    }
    char acBuffer[65536];
    for (;;) {
        ssize_t n = read(iFd, acBuffer, sizeof acBuffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (strData.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) {
            errno = EFBIG;
            return false;
        }
        strData.append(acBuffer, static_cast<size_t>(n));
    }
}

/* The old file's bytes as "<new>.new" (0600, synced), renamed over the new path under its lock. */
bool CopyOver(const std::string &strOld, const std::string &strNew)
{
    std::string strData;
    if (!ReadWhole(strOld, strData)) {
        TraceMessageInline(40, errno, eTraceLevelAlways, "Failed to read '%s'", Shown(strOld).c_str());
        return false;
    }
    std::string strLock = strNew + ".lck";
    kt::UniqueFd tLock(open(strLock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct flock tRange;
    memset(&tRange, 0, sizeof tRange);
    tRange.l_type = F_WRLCK;
    tRange.l_whence = SEEK_SET;
    int iLocked = -1;
    if (tLock) {
        do {
            iLocked = fcntl(tLock.Get(), F_SETLKW, &tRange);
        } while (iLocked != 0 && errno == EINTR);
    }
    if (iLocked != 0) {
        TraceMessageInline(41, errno, eTraceLevelAlways, "Failed to lock '%s'", Shown(strLock).c_str());
        return false;
    }
    std::string strTemp = strNew + ".new";
    if (unlink(strTemp.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    kt::UniqueFd tOut(open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool bOk = static_cast<bool>(tOut) && fchmod(tOut.Get(), 0600) == 0;
    for (size_t lDone = 0; bOk && lDone < strData.size();) {
        ssize_t n = write(tOut.Get(), strData.data() + lDone, strData.size() - lDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            bOk = false;
            break;
        }
        lDone += static_cast<size_t>(n);
    }
    bOk = bOk && fsync(tOut.Get()) == 0;
    bOk = bOk && close(tOut.Release()) == 0;
    bOk = bOk && rename(strTemp.c_str(), strNew.c_str()) == 0;
    if (!bOk) {
        TraceMessageInline(42, errno, eTraceLevelAlways, "Failed to copy '%s' to '%s'", Shown(strOld).c_str(),
                           Shown(strNew).c_str());
        unlink(strTemp.c_str());
    }
    return bOk;
}

/* ---- The scan ------------------------------------------------------------------------ */

struct ScanS {
    KtConfigUpdateContextS *ptContext;
    bool bAllWent = true;
};

BooleanT UpdateEntry(const char *pstrRootDir, const char *pstrName, void *pCookie)
{
    auto &tScan = *static_cast<ScanS *>(pCookie);
    const char *pstrDot = strrchr(pstrName, '.');
    if (pstrDot == nullptr || strncasecmp(pstrDot, ".cfg", 4) != 0) {
        return TRUE;
    }
    std::string strOld = std::string(pstrRootDir) + "/" + pstrName;
    std::string strNew = tScan.ptContext->pstrConfigHome + "/" + pstrName;
    tScan.ptContext->pstrFileName = pstrName;
    if (MergeFile(*tScan.ptContext, strOld, strNew)) {
        return TRUE;
    }
    if (!CopyOver(strOld, strNew)) {
        fprintf(stderr, "Failed to update or copy '%s'\n", Shown(strNew).c_str());
        tScan.bAllWent = false;
    }
    return TRUE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fputs("Usage: ktconfigupdate <directory containing old configs> [<exceptions file>]\n", stderr);
        return kFailed;
    }
    if (!ContextInitialize()) {
        fputs("Failed to initialise context\n", stderr);
        return kFailed;
    }
    TraceSetOwnBuffer(kTraceBufferSize);
    TraceSetLevel(eTraceLevelLibNormal);
    TraceToFile("ktconfigupdate.log");

    int iStatus = 0;
    ExceptionMapT mExceptions;
    KtConfigUpdateContextS tContext;
    kt::HeldText pstrHome;
    if (argc == 3 && !ReadExceptions(argv[2], mExceptions)) {
        fprintf(stderr, "Failed to read exceptions file '%s'\n", argv[2]);
        iStatus = kFailed;
    } else if (!PathGetRegisteredHomeDir(&pstrHome.Ref()) || pstrHome.Get() == nullptr || *pstrHome.Get() == '\0') {
        fputs("No Ketterow home directory\n", stderr);
        iStatus = kFailed;
    } else {
        tContext.oExceptions = argc == 3 ? &mExceptions : nullptr;
        tContext.pstrConfigHome = std::string(pstrHome.Get()) + "/config";
        ScanS tScan{&tContext};
        if (!DirScan(argv[1], UpdateEntry, &tScan)) {
            fprintf(stderr, "Cannot read the directory '%s'\n", Shown(argv[1]).c_str());
            iStatus = kFailed;
        } else if (!tScan.bAllWent) {
            iStatus = kFailed;
        }
    }
    ContextReleaseThread();
    return iStatus;
}
