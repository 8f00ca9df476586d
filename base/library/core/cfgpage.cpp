/*
 * cfgpage.cpp - descriptions of the installation for the configurator and
 * the servers: the configuration pages defined by the known configuration
 * files, the release name from RELEASEDEF, the framework's machine name,
 * the host's names and addresses, and the operating system's identity.
 *
 * Nothing is cached; every call reads the files and the system again.
 */
#include "cfgpage.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fcntl.h>
#include <string>
#include <sys/utsname.h>
#include <vector>

#include "cfg.h"
#include "dirscan.h"
#include "file.h"
#include "ktlocale.h"
#include "mem.h"
#include "net.h"
#include "objwrap.h"
#include "path.h"
#include "stnz.h"
#include "strbase.h"
#include "sysbase.h"
#include "sysinternal.h"
#include "trace.h"

// Answers questions about the installation and its host from files and system calls, handing
// results out through the caller's pointers. The page functions form a chain: CfgGetPages scans
// the config directory with CfgIsConfigFile, puts the names into table order, and walks them with
// CfgHasPageDef, which starts a page or adds the file to the page of the same name.
// CfgGetSafeRemotePages runs that chain and then filters the result by page name. The other
// functions stand alone and share no state. They return FALSE when their source cannot be read,
// except CfgGetSystemVersion, which supplies a substitute text.
KT_TRACE_MODULE("CFGUTIL ")

using ktsys::CopyToPool;

namespace {

const char *const gapstrKnownFiles[] = CFG_KNOWN_FILES;
constexpr size_t kKnownFileCount = sizeof(gapstrKnownFiles) / sizeof(gapstrKnownFiles[0]);

/* The first line of RELEASEDEF is read into a buffer of this size. */
constexpr size_t kReleaseLineSize = 1024;

/* The place of a known file in the reading order, kKnownFileCount for any other name. */
size_t KnownFileIndex(const char *pstrName)
{
    // The comparison is exact, so a file whose name differs from a table entry only in case counts
    // as unknown.
    size_t i = 0;
    while (i < kKnownFileCount && strcmp(gapstrKnownFiles[i], pstrName) != 0) {
        ++i;
    }
    return i;
}

/* Puts the file names of a list into the order of the known files. */
void SortByKnownOrder(ListO oFiles)
{
    // The list is emptied into a vector and refilled, with one pass over the vector per table
    // place. If the table began A, B, C and the scan gave C, A, the passes push A at place 0 and C
    // at place 2. The order matters because the first file that names a page fixes that page's id
    // and scrollbar setting.
    std::vector<ObjStringO> aoFiles;
    ObjStringO oName = nullptr;
    while (ListPopFirstItem(oFiles, &oName)) {
        aoFiles.push_back(oName);
    }
    for (size_t lPlace = 0; lPlace < kKnownFileCount; ++lPlace) {
        for (ObjStringO &oFile : aoFiles) {
            // The code counts on ListPushLastItem taking the reference over and clearing the
            // variable: a null entry is one already back in the list, and the loop below releases
            // only what was not pushed.
            if (oFile != nullptr && KnownFileIndex(ObjGetString(oFile)) == lPlace) {
                ListPushLastItem(oFiles, &oFile);
            }
        }
    }
    for (ObjStringO &oFile : aoFiles) {
        ObjRelease(oFile);
    }
}

// Builds a page that already holds its first file. The parts are made first and tested together,
// so one failure path releases the page, and *poPage is written only on success.
bool NewPage(CfgPageO *poPage, const char *pstrName, long lId, BooleanT bScrollbars, const char *pstrFile)
{
    CfgPageO oPage = ObjNew(CfgPageS, CFG_PAGE_MAGIC, CFG_PAGE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oPage == nullptr) {
        return false;
    }
    oPage->pstrPageName = StrDuplicateIntoPool(pstrName, MemGetDefaultPoolId());
    oPage->lPageNameId = static_cast<int32_t>(lId);
    oPage->bScrollbars = bScrollbars;
    oPage->oFileNames = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    ObjStringO oFile = ObjStringNew(pstrFile);
    bool bOk = oPage->pstrPageName != nullptr && oPage->oFileNames != nullptr && oFile != nullptr &&
               ListPushLastItem(oPage->oFileNames, &oFile);
    ObjRelease(oFile);
    if (!bOk) {
        ObjRelease(oPage);
        return false;
    }
    *poPage = oPage;
    return true;
}

// Removes the node while ListWalk is visiting it, so the walk must tolerate that. The name needs
// no null test because NewPage refuses a page without one.
BooleanT IsUnsafeRemotePage(void *, ListNodeO oNode)
{
    auto oPage = static_cast<CfgPageO>(oNode->oData);
    if (StrCompareNoCase(oPage->pstrPageName, CFG_UNSAFE_REMOTE_PAGE) == 0) {
        ListRemoveItem(oNode);
    }
    return TRUE;
}

} // namespace

/* ================================================================ pages */

BooleanT CfgIsConfigFile(const char *, const char *pstrFile, void *pCookie)
{
    // pCookie is the name list that CfgGetPages hands to DirScan. TRUE is returned for unknown
    // names as well, so the result does not tell whether the file was taken.
    if (pstrFile != nullptr && pCookie != nullptr && KnownFileIndex(pstrFile) < kKnownFileCount) {
        TraceMessageInline(1, 0, eTraceLevelLibVerbose, "Adding '%s' as config file", pstrFile);
        ObjStringO oName = ObjStringNew(pstrFile);
        if (oName != nullptr) {
            ListPushLastItem(static_cast<ListO>(pCookie), &oName);
        }
        ObjRelease(oName);
    }
    return TRUE;
}

BooleanT CfgFindPageName(void *pCookie, void *oObj)
{
    auto oPage = static_cast<CfgPageO>(oObj);
    return pCookie != nullptr && oPage != nullptr && oPage->pstrPageName != nullptr &&
                   strcmp(oPage->pstrPageName, static_cast<const char *>(pCookie)) == 0
               ? TRUE
               : FALSE;
}

BooleanT CfgHasPageDef(void *pCookie, ListNodeO oNode)
{
    auto oPages = static_cast<ListO>(pCookie);
    const char *pstrFile = oNode != nullptr ? ObjGetString(oNode->oData) : nullptr;
    if (oPages == nullptr || pstrFile == nullptr) {
        return TRUE;
    }
    StnzT *ptStanza = nullptr;
    // A file without the page stanza is a normal case and is passed over. Every path returns TRUE,
    // so one file without a usable definition does not make the walk report failure.
    if (!CfgLocalGetStanza(&ptStanza, pstrFile, CFG_PAGE_STANZA, nullptr) || ptStanza == nullptr) {
        return TRUE;
    }
    TraceMessageInline(2, 0, eTraceLevelLibVerbose, "Found page definition!");
    char *pstrName = nullptr;
    long lId = 0;
    BooleanT bScrollbars = FALSE;
    StnzGetString(ptStanza, "Page Name", nullptr, &pstrName);
    StnzGetInteger(ptStanza, "Page Name Id", 0, &lId);
    StnzGetBoolean(ptStanza, "Add Scrollbars", FALSE, &bScrollbars);
    // pstrName is used after this release and freed on its own at the end, so it must not point
    // into the stanza.
    StnzRelease(&ptStanza);
    if (pstrName == nullptr) {
        return TRUE;
    }
    TraceMessageInline(3, 0, eTraceLevelLibVerbose, "Page name = '%s'", pstrName);
    ListNodeO oFound = nullptr;
    // An existing page only gains the file name. Its id and scrollbar setting stay as the first
    // file gave them, and the values just read are dropped.
    if (ListSearch(oPages, CfgFindPageName, pstrName, &oFound) && oFound != nullptr) {
        TraceMessageInline(4, 0, eTraceLevelLibVerbose, "Adding to existing page: '%s'", pstrName);
        ObjStringO oFile = ObjStringNew(pstrFile);
        if (oFile != nullptr) {
            ListPushLastItem(static_cast<CfgPageO>(oFound->oData)->oFileNames, &oFile);
        }
        ObjRelease(oFile);
    } else {
        TraceMessageInline(5, 0, eTraceLevelLibVerbose, "Creating new page: '%s'", pstrName);
        CfgPageO oPage = nullptr;
        if (NewPage(&oPage, pstrName, lId, bScrollbars, pstrFile)) {
            ListPushLastItem(oPages, &oPage);
        }
        ObjRelease(oPage);
    }
    MemFree(pstrName);
    return TRUE;
}

BooleanT CfgGetPages(ListO *poPageList)
{
    if (poPageList == nullptr) {
        return FALSE;
    }
    char *pstrDir = PathHomeBuild("config", static_cast<const char *>(nullptr));
    if (pstrDir == nullptr) {
        return FALSE;
    }
    TraceMessageInline(6, 0, eTraceLevelLibVerbose, "Configuration directory '%s'", pstrDir);
    ListO oFiles = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    bool bOk = oFiles != nullptr && DirScan(pstrDir, CfgIsConfigFile, oFiles);
    MemFree(pstrDir);
    ListO oPages = nullptr;
    if (bOk) {
        SortByKnownOrder(oFiles);
        oPages = ListNewFromPool(CFG_PAGE_MAGIC, MemGetDefaultPoolId());
        bOk = oPages != nullptr && ListWalk(oFiles, CfgHasPageDef, oPages);
    }
    ObjRelease(oFiles);
    if (!bOk) {
        ObjRelease(oPages);
        return FALSE;
    }
    *poPageList = oPages;
    return TRUE;
}

BooleanT CfgGetSafeRemotePages(ListO *poPageList)
{
    ListO oPages = nullptr;
    if (poPageList == nullptr || !CfgGetPages(&oPages)) {
        return FALSE;
    }
    ListWalk(oPages, IsUnsafeRemotePage, nullptr);
    *poPageList = oPages;
    return TRUE;
}

/* ========================================================= installation */

BooleanT CfgGetQuillboxVersion(char **ppstrVersion)
{
    char *pstrHome = nullptr;
    if (ppstrVersion == nullptr || !PathGetHomeDir(&pstrHome) || pstrHome == nullptr || pstrHome[0] == '\0') {
        if (pstrHome != nullptr) {
            MemFree(pstrHome);
        }
        return FALSE;
    }
    MemFree(pstrHome);
    char *pstrPath = PathHomeBuild(CFG_RELEASE_FILE, static_cast<const char *>(nullptr));
    // O_NOFOLLOW makes the open fail if the release file itself is a symbolic link; links among
    // the directories leading to it are still followed.
    int iFd = pstrPath != nullptr ? open(pstrPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    FILE *pFile = iFd >= 0 ? fdopen(iFd, "r") : nullptr;
    // A failed fdopen leaves the descriptor with the caller, so it is closed here; after success
    // fclose closes both.
    if (pFile == nullptr && iFd >= 0) {
        close(iFd);
    }
    if (pstrPath != nullptr) {
        MemFree(pstrPath);
    }
    if (pFile == nullptr) {
        return FALSE;
    }
    char acLine[kReleaseLineSize];
    bool bRead = fgets(acLine, sizeof acLine, pFile) != nullptr;
    fclose(pFile);
    if (!bRead) {
        return FALSE;
    }
    // fgets stores at most 1023 characters, so a longer first line is cut there. For "4.2\n" the
    // length is 4 and 3 characters are copied. Only the newline is dropped, so a carriage return
    // before it stays, and an empty line yields an empty version.
    size_t lLength = strlen(acLine);
    if (lLength > 0 && acLine[lLength - 1] == '\n') {
        --lLength;
    }
    *ppstrVersion = CopyToPool(acLine, lLength);
    return *ppstrVersion != nullptr ? TRUE : FALSE;
}

BooleanT CfgGetQuillboxName(const char **ppstrName)
{
    const char *pstrName = SysLocalMachineName();
    if (ppstrName == nullptr || pstrName == nullptr || pstrName[0] == '\0') {
        // The pointer from SysLocalMachineName is passed on without a copy, so unlike the version
        // text it is not a buffer of the caller's own.
        return FALSE;
    }
    *ppstrName = pstrName;
    return TRUE;
}

BooleanT CfgGetHostDetails(HostDetailsO *poDetails)
{
    if (poDetails == nullptr) {
        return FALSE;
    }
    char acHost[1024];
    ListO oNames = nullptr;
    ListO oAddresses = nullptr;
    bool bOk = NetGetLocalHostName(acHost, static_cast<long>(sizeof acHost)) &&
               NetGetHostDetails(acHost, &oNames, &oAddresses);
    HostDetailsO oDetails = nullptr;
    if (bOk) {
        oDetails = ObjNew(HostDetailsS, HOST_DETAILS_MAGIC, HOST_DETAILS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        bOk = oDetails != nullptr;
    }
    if (bOk) {
        /* The object takes the two lists over. */
        oDetails->oHostNames = oNames;
        oDetails->oIpAddrs = oAddresses;
        // Cleared because the releases below run on success too and must drop only lists that no
        // object has taken over.
        oNames = nullptr;
        oAddresses = nullptr;
        *poDetails = oDetails;
    }
    ObjRelease(oNames);
    ObjRelease(oAddresses);
    return bOk ? TRUE : FALSE;
}

BooleanT CfgGetSystemVersion(char **ppstrSystem)
{
    if (ppstrSystem == nullptr) {
        return FALSE;
    }
    struct utsname tName;
    std::string strText;
    if (uname(&tName) == 0) {
        strText = std::string(tName.sysname) + " " + LocaleGetStaticString("Release", 443) + " " + tName.release +
                  " " + LocaleGetStaticString("Version", 444) + " " + tName.version + " " +
                  LocaleGetStaticString("on a", 445) + " " + tName.machine;
    } else {
        // This case returns TRUE as well, so the result alone does not tell the caller whether the
        // system was identified.
        strText = LocaleGetStaticString("System Info Unavailable", 446);
    }
    *ppstrSystem = CopyToPool(strText);
    return TRUE;
}

BooleanT CfgGetSystemVersionInfo(char **ppstrSystem, char **ppstrVersion, char **ppstrHardware)
{
    struct utsname tName;
    if (uname(&tName) != 0) {
        return FALSE;
    }
    struct OutputS {
        char **ppstrOut;
        const char *pstrValue;
    };
    // A null output pointer means that value is not wanted. The version output receives the
    // release field of utsname, not its version field. The values lie in the local tName, so they
    // are copied before returning.
    for (const OutputS &tOut : {OutputS{ppstrSystem, tName.sysname}, OutputS{ppstrVersion, tName.release},
                                OutputS{ppstrHardware, tName.machine}}) {
        if (tOut.ppstrOut != nullptr) {
            *tOut.ppstrOut = CopyToPool(tOut.pstrValue, strlen(tOut.pstrValue));
        }
    }
    return TRUE;
}
