/*
 * plgpath.cpp - path components and the backup of the local plug-in
 * information file.
 */
#include "ktplugin.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "mem.h"
#include "objbase.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"

// Compares and joins path components held as string objects, and keeps a backup of the plug-in
// information file. The two path calls work only on the objects they are given. PitMakeBackup
// builds its paths with HomePath, copies through CopyFile into a temporary file and renames that
// over the old backup.
BooleanT PathComponentEqual(void *oFirst, void *oSecond)
{
    if (oFirst == nullptr || oSecond == nullptr || !ObjCheckType(oFirst, OBJ_STRING_MAGIC) ||
        !ObjCheckType(oSecond, OBJ_STRING_MAGIC)) {
        return FALSE;
    }
    const char *pstrFirst = static_cast<ObjStringO>(oFirst)->pstrValue;
    const char *pstrSecond = static_cast<ObjStringO>(oSecond)->pstrValue;
    if (pstrFirst == nullptr || pstrSecond == nullptr) {
        return FALSE;
    }
    return strcmp(pstrFirst, pstrSecond) == 0 ? TRUE : FALSE;
}

BooleanT ConvertComponentListToPath(char **ppstrPath, ListO oComponents)
{
    if (ppstrPath == nullptr) {
        return FALSE;
    }
    *ppstrPath = nullptr;
    if (oComponents == nullptr || !ObjCheckType(oComponents, LIST_MAGIC)) {
        return FALSE;
    }
    std::string strPath;
    for (ListNodeO oNode = oComponents->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, OBJ_STRING_MAGIC) || ObjGetString(oNode->oData) == nullptr) {
            return FALSE;
        }
        // The test is on the node, not on the text so far, so empty components keep their
        // separator: "a", "b" gives "a/b" and "", "a" gives "/a".
        if (oNode != oComponents->oFirst) {
            strPath += '/';
        }
        strPath += ObjGetString(oNode->oData);
    }
    *ppstrPath = StrDuplicateIntoPool(strPath.c_str(), MemGetDefaultPoolId());
    return *ppstrPath != nullptr ? TRUE : FALSE;
}

namespace {

// An empty result means the path could not be built; PitMakeBackup checks for it.
std::string HomePath(const char *pstrLeaf)
{
    char *pstrPath = PathHomeBuild(PIT_LOCAL_DIR, pstrLeaf, nullptr);
    std::string strPath = pstrPath != nullptr ? pstrPath : "";
    MemFree(pstrPath);
    return strPath;
}

bool CopyFile(int iIn, int iOut)
{
    char acBuffer[16384];
    for (;;) {
        ssize_t lRead = read(iIn, acBuffer, sizeof(acBuffer));
        if (lRead < 0 && errno == EINTR) {
            continue;
        }
        if (lRead < 0) {
            return false;
        }
        if (lRead == 0) {
            return true;
        }
        // write may take less than asked: if 10000 of 16384 bytes go out, the next round sends the
        // remaining 6384.
        for (ssize_t lDone = 0; lDone < lRead;) {
            ssize_t lWritten = write(iOut, acBuffer + lDone, static_cast<size_t>(lRead - lDone));
            if (lWritten < 0 && errno == EINTR) {
                continue;
            }
            if (lWritten <= 0) {
                return false;
            }
            lDone += lWritten;
        }
    }
}

} // namespace

BooleanT PitMakeBackup()
{
    std::string strSource = HomePath(PIT_LOCAL_FILE);
    std::string strBackup = HomePath(PIT_LOCAL_BACKUP_FILE);
    if (strSource.empty() || strBackup.empty()) {
        return FALSE;
    }
    int iIn = open(strSource.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (iIn < 0) {
        return errno == ENOENT ? TRUE : FALSE;
    }
    std::string strNew = strBackup + ".new";
    // A leftover from an interrupted run would make the O_EXCL open below fail.
    unlink(strNew.c_str());
    int iOut = open(strNew.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool bOk = iOut >= 0 && CopyFile(iIn, iOut);
    close(iIn);
    if (iOut >= 0) {
        // fsync and close stand before bOk so that they run even after a failed copy, and their
        // own errors still count.
        bOk = fsync(iOut) == 0 && bOk;
        bOk = close(iOut) == 0 && bOk;
    }
    if (bOk) {
        // The rename replaces the old backup in one step, only after the new data is synced.
        bOk = rename(strNew.c_str(), strBackup.c_str()) == 0;
    }
    if (!bOk) {
        unlink(strNew.c_str());
    }
    return bOk ? TRUE : FALSE;
}
