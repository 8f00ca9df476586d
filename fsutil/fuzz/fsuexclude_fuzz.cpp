/*
 * Exclusion lists from untrusted bytes: the input up to its first NUL byte
 * is a path-exclusion file, the rest a file-exclusion file.  Loading never
 * fails on content, the walk queries answer without crashing, and the
 * first line added straight through FSUExcludePath behaves as its form
 * says: a plain name added as a file entry excludes that name in "/", a
 * plain absolute path excludes its last element inside its parent.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "context.h"
#include "fsuexclude.h"
#include "objwrap.h"

namespace {

std::string gstrDir;

void RemoveWorkDir()
{
    unlink((gstrDir + "/paths").c_str());
    unlink((gstrDir + "/files").c_str());
    rmdir(gstrDir.c_str());
}

void WriteFile(const std::string &strPath, const uint8_t *p, size_t n)
{
    FILE *pf = fopen(strPath.c_str(), "wb");
    if (pf == nullptr || fwrite(p, 1, n, pf) != n || fclose(pf) != 0) {
        abort();
    }
}

void IgnoreWarning(const char *pstrText, void *)
{
    if (pstrText == nullptr || strlen(pstrText) > 2047) {
        abort();
    }
}

/* A name or path of plain bytes: no wildcard, escape, NUL, line feed or empty element. */
bool IsPlain(const std::string &s, bool bPath)
{
    if (s.empty() || s.find_first_of("*?!\n") != std::string::npos) {
        return false;
    }
    if (!bPath) {
        return s.find('/') == std::string::npos;
    }
    return s[0] == '/' && s.size() > 1 && s.back() != '/' && s.find("//") == std::string::npos;
}

bool Excluded(void *oContext, const std::string &strDir, const std::string &strName)
{
    ListO oList = nullptr;
    if (!FSUExcludeRootList(&oList, oContext, strDir.c_str())) {
        return false;
    }
    bool bExcluded = FSUExcludeExcludedName(oContext, oList, strName.c_str(), FALSE) != FALSE;
    ObjRelease(oList);
    return bExcluded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = [] {
        /* On a tmpfs when there is one, so that each run's two files are cheap. */
        char acShm[] = "/dev/shm/kt-fsufuzz-XXXXXX";
        char acTmp[] = "/tmp/kt-fsufuzz-XXXXXX";
        const char *pstrDir = mkdtemp(acShm);
        if (pstrDir == nullptr) {
            pstrDir = mkdtemp(acTmp);
        }
        if (ContextInitialize() == FALSE || pstrDir == nullptr) {
            return false;
        }
        gstrDir = pstrDir;
        atexit(RemoveWorkDir);
        return true;
    }();
    if (!bReady) {
        abort();
    }
    const uint8_t *pNul = static_cast<const uint8_t *>(memchr(pData, 0, nSize));
    size_t nPaths = pNul != nullptr ? static_cast<size_t>(pNul - pData) : nSize;
    size_t nFilesStart = pNul != nullptr ? nPaths + 1 : nSize;
    WriteFile(gstrDir + "/paths", pData, nPaths);
    WriteFile(gstrDir + "/files", pData + nFilesStart, nSize - nFilesStart);

    ListO oPathFiles = ListNewFromPool(0, MemGetDefaultPoolId());
    ObjStringO oName = ObjStringNew((gstrDir + "/paths").c_str());
    ListPushLastItem(oPathFiles, &oName);
    void *oContext = nullptr;
    if (!FSUExcludeInitialize(&oContext, "/", (gstrDir + "/files").c_str(), oPathFiles, IgnoreWarning, nullptr)) {
        abort();
    }
    ObjRelease(oPathFiles);

    /* A walk over a few directories and names. */
    static const char *const apstrNames[] = {"a", "b", "core", "x.o", "tmp", "*", "a?b", "\xff\xfe.o", ""};
    for (const char *pstrRoot : {"/", "/a", "/a/b", "/usr/local"}) {
        ListO oList = nullptr;
        FSUExcludeRootList(&oList, oContext, pstrRoot);
        for (const char *pstrName : apstrNames) {
            FSUExcludeExcludedName(oContext, oList, pstrName, TRUE);
            FSUExcludeExcludedName(oContext, oList, pstrName, FALSE);
            ListO oChild = nullptr;
            if (FSUExcludeGetChildList(&oChild, oContext, oList, pstrName)) {
                ObjRelease(oChild);
            }
        }
        ObjRelease(oList);
    }

    /* The first line straight into the tree, as a file entry and as a path entry. */
    std::string strLine(reinterpret_cast<const char *>(pData), nPaths);
    strLine = strLine.substr(0, strLine.find('\n'));
    BooleanT bFile = FSUExcludePath(oContext, strLine.c_str(), FALSE, TRUE, TRUE);
    if (bFile && IsPlain(strLine, false) && !Excluded(oContext, "/", strLine)) {
        abort();
    }
    BooleanT bPath = FSUExcludePath(oContext, strLine.c_str(), FALSE, TRUE, FALSE);
    if (bPath && IsPlain(strLine, true)) {
        size_t lSlash = strLine.rfind('/');
        std::string strParent = lSlash == 0 ? "/" : strLine.substr(0, lSlash);
        if (!Excluded(oContext, strParent, strLine.substr(lSlash + 1))) {
            abort();
        }
    }
    FSUExcludeUnNormalizedPath(oContext, strLine.c_str(), TRUE, FALSE, FALSE);
    FSUExcludeDisplayTree(oContext);
    ObjRelease(oContext);
    return 0;
}
