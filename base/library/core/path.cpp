/*
 * path.cpp - the installation home, building and splitting paths, component
 * lists, directories (create, change to, remove, lock) and the application
 * parameter paths of plug-in applications.  The mounted file systems are
 * listed by pathmount.cpp.
 *
 * The home is fixed once by PathInitialize, from KTHOME (unless
 * /etc/.nokthome exists) or the first line of /etc/.ketterow, else
 * /usr/ketterow.
 *
 * Separators are found by walking characters with StrGetChar, so in a
 * double-byte codeset the second byte of a character is never taken for a
 * '/'.
 *
 * Removing a tree works on descriptors (openat with O_NOFOLLOW, unlinkat):
 * a symbolic link met on the way, or swapped in while the removal runs, is
 * removed itself and never followed.
 */
#include "path.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "objwrap.h"
#include "procapi.h"
#include "strbase.h"
#include "sysinternal.h"
#include "trace.h"

// Builds, splits and checks path texts and acts on the directories they name. Texts are put
// together as std::string and leave as pool copies made by CopyToPool, which the receiver frees,
// as PathInitialize does with the registered home. The home text and gbHomeSet are the changeable
// static data; HomeText fills them on first use, so the functions that build on the home need no
// earlier PathInitialize. Both public removals go through RemoveTree and differ only in their
// trace texts and level. A directory lock lives in an object made by PathLock and is given up by
// PathUnLock or by that object's destructor.
KT_TRACE_MODULE("PATH    ")

using ktsys::CopyToPool;
using ktsys::ErrnoKeeper;
using ktsys::Printable;
using ktsys::RetryEintr;

namespace {

/* The registration file's first line is read into this many bytes, its terminator included. */
constexpr size_t kRegistrationLineSize = 1024;
// PathGetCurrentDirectory fails, rather than cutting the path, when the text and its terminator
// need more bytes than this.
constexpr size_t kCurrentDirectorySize = 2048;
/* Separators an application path may have. */
constexpr size_t kMaxAppSeparators = 98;

// The string is allocated on first use and never deleted, so no destructor runs for it at exit and
// code that still runs then can read the home.
std::string &Home()
{
    static auto *pstrHome = new std::string();
    return *pstrHome;
}

// Set by PathInitialize even when it falls back to the default home, so the lookup is not repeated
// on each use.
bool gbHomeSet = false;

// Refers to the one static string, so a later PathInitialize changes the text behind the
// reference; the callers here copy it at once.
const std::string &HomeText()
{
    if (!gbHomeSet) {
        PathInitialize();
    }
    return Home();
}

const char *TrueFalse(bool b)
{
    return b ? "TRUE" : "FALSE";
}

/* Byte offsets of the characters c of a text, two-byte characters stepped over whole. */
std::vector<size_t> OffsetsOf(const char *pstrText, int c)
{
    std::vector<size_t> vOffsets;
    const char *p = pstrText;
    for (;;) {
        // StrGetChar moves p past the whole character, so the start is saved first. The text "a/b"
        // searched for '/' gives the single offset 1. A zero character ends the walk, so the text
        // has to be terminated.
        const char *pAt = p;
        int iChar = StrGetChar(&p);
        if (iChar == 0) {
            break;
        }
        if (iChar == c) {
            vOffsets.push_back(static_cast<size_t>(pAt - pstrText));
        }
    }
    return vOffsets;
}

/* Offset of the last separator, npos when there is none. */
size_t LastSeparator(const char *pstrPath)
{
    // The walk has to start at the front: seen from the end, a byte equal to '/' cannot be told
    // from the second half of a two-byte character.
    std::vector<size_t> v = OffsetsOf(pstrPath, '/');
    return v.empty() ? std::string::npos : v.back();
}

bool EndsWithSeparator(const std::string &strText)
{
    // Comparing offsets instead of the last byte gives false for a text whose final two-byte
    // character merely ends in the byte value of '/'.
    return !strText.empty() && LastSeparator(strText.c_str()) == strText.size() - 1;
}

bool IsList(ListO oList)
{
    // ListStrings follows oFirst without any test, so its callers ask this first.
    return oList != nullptr && ObjCheckType(oList, LIST_MAGIC);
}

/* The strings of a list's items in order (a non-string item counts as the empty text). */
std::vector<std::string> ListStrings(ListO oList)
{
    std::vector<std::string> v;
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        const char *pstrValue = ObjGetString(oNode->oData);
        // std::string must not be built from a null pointer. The item keeps its place as an empty
        // text, so Join still writes the separators around it.
        v.emplace_back(pstrValue != nullptr ? pstrValue : "");
    }
    return v;
}

// Separators go between items only. An empty vector gives an empty text, and "a", "", "b" joined
// with "/" give "a//b".
std::string Join(const std::vector<std::string> &v, const char *pstrSeparator)
{
    std::string strResult;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) {
            strResult += pstrSeparator;
        }
        strResult += v[i];
    }
    return strResult;
}

/*
 * The first line of the registration file, when it gives one.  A line that
 * does not fit the line buffer is refused rather than cut (a cut path would
 * name another directory).
 */
bool ReadRegistrationLine(std::string *pstrLine)
{
    int iFd = RetryEintr([] { return open(PATH_REGISTRATION_FILE, O_RDONLY | O_CLOEXEC); });
    if (iFd < 0) {
        return false;
    }
    char acBuffer[kRegistrationLineSize];
    size_t lHave = 0;
    // read may deliver fewer bytes than asked for, so the loop goes on until the buffer is full or
    // a read brings nothing more.
    while (lHave < sizeof acBuffer) {
        ssize_t lRead = RetryEintr([&] { return read(iFd, acBuffer + lHave, sizeof acBuffer - lHave); });
        if (lRead <= 0) {
            break;
        }
        lHave += static_cast<size_t>(lRead);
    }
    close(iFd);
    const char *pNewline = static_cast<const char *>(memchr(acBuffer, '\n', lHave));
    // A full buffer without a newline means that the line may go on. With 1024 bytes the longest
    // accepted line is 1023 bytes, with or without a newline after it.
    if (pNewline == nullptr && lHave == sizeof acBuffer) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "First line of '%s' is longer than %ld bytes, ignored",
                           PATH_REGISTRATION_FILE, static_cast<long>(kRegistrationLineSize - 1));
        return false;
    }
    size_t lLength = pNewline != nullptr ? static_cast<size_t>(pNewline - acBuffer) : lHave;
    // A NUL byte inside the line ends the path there, since the text is later used as a C string.
    // If nothing is left, the file counts as giving no home.
    lLength = strnlen(acBuffer, lLength);
    if (lLength == 0) {
        return false;
    }
    pstrLine->assign(acBuffer, lLength);
    return true;
}

/* An application name: one plain path component. */
bool IsPlainName(const char *pstrName)
{
    // Refusing '.' and '/' rules out ".." and additional components, which is what lets AppFile
    // put the name into a path twice, as a directory and inside the file name. The ranges are
    // written out, so the result does not depend on the locale.
    if (pstrName == nullptr || *pstrName == '\0') {
        return false;
    }
    for (const char *p = pstrName; *p != '\0'; ++p) {
        char c = *p;
        bool bOk = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!bOk) {
            return false;
        }
    }
    return true;
}

/* ---- Removing trees ----------------------------------------------------- */

struct RemovalTextsS {
    const char *pstrBadArgs;
    // The two deleting texts are used as trace formats with the path as sole argument, so each
    // must hold exactly one %s. pstrBadArgs is printed through "%s" instead.
    const char *pstrDeletingFile;
    const char *pstrDeletingDir;
    TraceLevelE eFailureLevel; /* level of the trace when a removal fails */
};

const RemovalTextsS gtRemoveTexts = {"Bad args to PathRemoveDirectory", "DELETING FILE '%s'", "DELETING DIR: '%s'",
                                     eTraceLevelAlways};
const RemovalTextsS gtDestroyTexts = {"Bad args to PathDestroyDirectory", "Deleting file '%s'", "Deleting dir: '%s'",
                                      eTraceLevelLibVerbose};

// The error number is captured first, so this has to be called straight after the failing call,
// with nothing in between that could change errno.
void TraceRemovalFailure(const RemovalTextsS &tTexts, const std::string &strPath)
{
    ErrnoKeeper tKeep;
    TraceMessageInline(2, tKeep.Value(), tTexts.eFailureLevel, "Failed to remove '%s': %s", strPath.c_str(),
                       strerror(tKeep.Value()));
}

/* The names in a directory, "." and ".." left out, read through a duplicate of its descriptor. */
bool ReadNames(int iDirFd, std::vector<std::string> *pvNames)
{
    // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
    // iDirFd stays open for the openat and unlinkat calls that follow. Both descriptors share one
    // read position, so the directory should be freshly opened, as it is in both callers of
    // RemoveContents.
    int iDup = fcntl(iDirFd, F_DUPFD_CLOEXEC, 0);
    if (iDup < 0) {
        return false;
    }
    DIR *pDir = fdopendir(iDup);
    if (pDir == nullptr) {
        ErrnoKeeper tKeep;
        // fdopendir did not take the duplicate over, so it is closed here, with errno kept for the
        // caller's trace.
        close(iDup);
        return false;
    }
    bool bOk = true;
    for (;;) {
        // readdir returns null at the end of the directory and on an error alike. Only errno tells
        // the two apart, so it must be zero before each call.
        errno = 0;
        struct dirent *ptEntry = readdir(pDir);
        if (ptEntry == nullptr) {
            if (errno == EINTR) {
                continue;
            }
            bOk = errno == 0;
            break;
        }
        if (strcmp(ptEntry->d_name, ".") != 0 && strcmp(ptEntry->d_name, "..") != 0) {
            pvNames->emplace_back(ptEntry->d_name);
        }
    }
    // closedir could overwrite the errno that RemoveContents traces when the reading failed.
    ErrnoKeeper tKeep;
    closedir(pDir);
    return bOk;
}

/* Removes everything inside the open directory; stops at the first entry that cannot be removed. */
bool RemoveContents(int iDirFd, const std::string &strDir, const RemovalTextsS &tTexts)
{
    // The names are collected in full before anything is deleted, so the scan does not run over a
    // directory that this very removal is changing.
    std::vector<std::string> vNames;
    if (!ReadNames(iDirFd, &vNames)) {
        TraceRemovalFailure(tTexts, strDir);
        return false;
    }
    for (const std::string &strName : vNames) {
        // This path serves the traces and the recursion; the system calls work on iDirFd and the
        // bare name. For "/" the separator is already there, so the entry "tmp" becomes "/tmp" and
        // not "//tmp".
        std::string strPath = strDir == "/" ? "/" + strName : strDir + "/" + strName;
        struct stat tInfo;
        // With AT_SYMLINK_NOFOLLOW a link is described as a link, so even one that points to a
        // directory goes to the plain unlinkat branch below.
        if (fstatat(iDirFd, strName.c_str(), &tInfo, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue; /* gone meanwhile */
            }
            TraceRemovalFailure(tTexts, strPath);
            return false;
        }
        if (S_ISDIR(tInfo.st_mode)) {
            // If the entry has been replaced by a link since fstatat, O_NOFOLLOW makes this open
            // fail and the whole removal stops, with the link's target untouched.
            int iChild = RetryEintr(
                [&] { return openat(iDirFd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
            if (iChild < 0) {
                TraceRemovalFailure(tTexts, strPath);
                return false;
            }
            // The subdirectory is emptied through its own descriptor before it is removed by name.
            // Each level of nesting keeps one descriptor open, so very deep trees use up
            // descriptors.
            bool bOk = RemoveContents(iChild, strPath, tTexts);
            close(iChild);
            // The level where the removal failed has already traced it, so the failure is only
            // passed up.
            if (!bOk) {
                return false;
            }
            TraceMessageInline(3, 0, eTraceLevelLibNormal, tTexts.pstrDeletingDir, strPath.c_str());
            // AT_REMOVEDIR makes unlinkat behave like rmdir, which refuses a directory that has
            // gained entries since its names were read.
            if (unlinkat(iDirFd, strName.c_str(), AT_REMOVEDIR) != 0) {
                TraceRemovalFailure(tTexts, strPath);
                return false;
            }
        } else {
            TraceMessageInline(4, 0, eTraceLevelLibNormal, tTexts.pstrDeletingFile, strPath.c_str());
            if (unlinkat(iDirFd, strName.c_str(), 0) != 0) {
                TraceRemovalFailure(tTexts, strPath);
                return false;
            }
        }
    }
    return true;
}

// Takes only a real directory: a missing path, a plain file or a link to a directory is traced as
// bad arguments. The contents go first, then the directory itself. After a failure, entries that
// were already deleted stay deleted.
BooleanT RemoveTree(const char *pstrPath, const RemovalTextsS &tTexts)
{
    std::string strPath = pstrPath != nullptr ? pstrPath : "";
    /* A trailing '/' would make the system resolve a link; "dir/" is "dir". */
    while (strPath.size() > 1 && strPath.back() == '/') {
        // "dir//" becomes "dir", while the size test leaves "/" as it is instead of emptying it.
        strPath.pop_back();
    }
    struct stat tInfo;
    if (pstrPath == nullptr || strPath.empty() || lstat(strPath.c_str(), &tInfo) != 0 || !S_ISDIR(tInfo.st_mode)) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "%s", tTexts.pstrBadArgs);
        return FALSE;
    }
    // Should the last component have become a link since lstat, O_NOFOLLOW makes the open fail
    // instead of emptying the link's target.
    int iFd = RetryEintr([&] { return open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (iFd < 0) {
        TraceRemovalFailure(tTexts, strPath);
        return FALSE;
    }
    bool bOk = RemoveContents(iFd, strPath, tTexts);
    close(iFd);
    if (!bOk) {
        return FALSE;
    }
    TraceMessageInline(6, 0, eTraceLevelLibNormal, tTexts.pstrDeletingDir, strPath.c_str());
    if (rmdir(strPath.c_str()) != 0) {
        TraceRemovalFailure(tTexts, strPath);
        return FALSE;
    }
    return TRUE;
}

/* A lock object dropped without PathUnLock still gives its lock up. */
void PathLockDestructor(void *oObject)
{
    auto *ptLock = static_cast<PathLockS *>(oObject);
    // PathUnLock leaves FILE_HANDLE_NONE behind after closing, so the handle is not closed a
    // second time when the object is released.
    if (ptLock->tLockFileHandle != FILE_HANDLE_NONE) {
        FileSysClose(&ptLock->tLockFileHandle);
        ptLock->tLockFileHandle = FILE_HANDLE_NONE;
    }
}

/* Frees the outputs of PathGetAppParams that were set. */
void FreeOutputs(char **ppstrName, char **ppstrInstance, char **ppstrRestorePath)
{
    // A null entry is an output the caller did not supply, as ppstrRestorePath may be for a
    // backup. The loop frees through the caller's own pointers, not through copies of them.
    for (char **pp : {ppstrName, ppstrInstance, ppstrRestorePath}) {
        if (pp != nullptr && *pp != nullptr) {
            MemFreeInternal(reinterpret_cast<void **>(pp));
        }
    }
}

/* A new copy of a text, NULL for the empty text. */
char *CopyUnlessEmpty(const std::string &strText)
{
    // Lets PathGetAppParams report a missing instance as NULL instead of an empty text.
    return strText.empty() ? nullptr : CopyToPool(strText);
}

} // namespace

/* ============================================================ the home */

BooleanT PathGetRegisteredHomeDir(char **ppstrHome)
{
    if (ppstrHome == nullptr) {
        return FALSE;
    }
    struct stat tInfo;
    if (stat(PATH_NO_ENV_HOME_FILE, &tInfo) != 0) {
        const char *pstrEnv = getenv("KTHOME");
        // An empty KTHOME counts as unset and falls through to the registration file. A set one
        // ends the search, even when copying it fails.
        if (pstrEnv != nullptr && *pstrEnv != '\0') {
            *ppstrHome = CopyToPool(pstrEnv, strlen(pstrEnv));
            return *ppstrHome != nullptr ? TRUE : FALSE;
        }
    }
    std::string strLine;
    if (ReadRegistrationLine(&strLine)) {
        *ppstrHome = CopyToPool(strLine);
        return *ppstrHome != nullptr ? TRUE : FALSE;
    }
    return FALSE;
}

// Returns TRUE in every case: when no registered home is found, or its copy fails, the default is
// taken. Another call repeats the lookup and replaces the text.
BooleanT PathInitialize()
{
    char *pstrHome = nullptr;
    if (PathGetRegisteredHomeDir(&pstrHome)) {
        Home() = pstrHome;
        MemFree(pstrHome);
    } else {
        Home() = PATH_DEFAULT_HOME;
    }
    gbHomeSet = true;
    return TRUE;
}

// The path functions keep nothing per thread, so there is nothing to set up and the context is
// ignored.
BooleanT PathInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void PathReleaseThread(QuillboxContextT *) {}

BooleanT PathGetHomeDir(char **ppstrPath)
{
    if (ppstrPath == nullptr) {
        return FALSE;
    }
    *ppstrPath = CopyToPool(HomeText());
    return TRUE;
}

// The arguments must end with a null const char pointer, because va_arg reads on until it meets
// one. A component gets a '/' in front unless it starts with one: "apps" and "/x" below
// "/usr/ketterow" give "/usr/ketterow/apps/x". A null first component gives the home alone.
char *PathHomeBuild(const char *pstrFirstComponent, ...)
{
    std::string strPath = HomeText();
    va_list tArgs;
    va_start(tArgs, pstrFirstComponent);
    for (const char *pstrComponent = pstrFirstComponent; pstrComponent != nullptr;
         pstrComponent = va_arg(tArgs, const char *)) {
        if (pstrComponent[0] != '/') {
            strPath += '/';
        }
        strPath += pstrComponent;
    }
    va_end(tArgs);
    TraceMessageInline(7, 0, eTraceLevelLibNormal, "PathHomeBuild returning \"%s\"", strPath.c_str());
    return CopyToPool(strPath);
}

// Something that is no list, or an empty list, gives NULL and not the bare home. Unlike in
// PathHomeBuild, a '/' goes before each value even when the value starts with one.
char *PathHomeBuildFromValueList(ListO oValueList)
{
    if (!IsList(oValueList) || oValueList->lItemCount <= 0) {
        return nullptr;
    }
    std::string strPath = HomeText();
    for (const std::string &strValue : ListStrings(oValueList)) {
        strPath += '/';
        strPath += strValue;
    }
    TraceMessageInline(8, 0, eTraceLevelLibNormal, "PathHomeBuildFromValueList returning \"%s\"", strPath.c_str());
    return CopyToPool(strPath);
}

// Key values are numbered from 1 up to and including the count. Null values are skipped without
// leaving an empty component, and a null key gives an empty text, not NULL.
char *PathRelativeFromKey(StnzKeyT *ptKey)
{
    std::vector<std::string> vValues;
    long lCount = ptKey != nullptr ? StnzKeyValueCount(ptKey) : 0;
    for (long i = 1; i <= lCount; ++i) {
        const char *pstrValue = StnzKeyValue(ptKey, i);
        if (pstrValue != nullptr) {
            vValues.emplace_back(pstrValue);
        }
    }
    std::string strPath = Join(vValues, "/");
    TraceMessageInline(9, 0, eTraceLevelLibNormal, "PathRelativeFromKey returning \"%s\"", strPath.c_str());
    return CopyToPool(strPath);
}

// Something that is no list gives an empty text here, where PathHomeBuildFromValueList gives NULL.
char *PathRelativeFromValueList(ListO oValueList)
{
    std::string strPath;
    if (IsList(oValueList)) {
        strPath = Join(ListStrings(oValueList), "/");
    }
    TraceMessageInline(10, 0, eTraceLevelLibNormal, "PathRelativeFromValueList returning \"%s\"", strPath.c_str());
    return CopyToPool(strPath);
}

/* ================================================== building and splitting */

char *PathBuildVAList(const char *pstrFirstComponent, va_list tArgs)
{
    // Reads tArgs up to a null pointer. A separator is added only when the text so far is not
    // empty and does not end in one, so "a/" and "b" give "a/b". The start of a component is not
    // looked at: "a" and "/b" give "a//b".
    std::string strPath;
    for (const char *pstrComponent = pstrFirstComponent; pstrComponent != nullptr;
         pstrComponent = va_arg(tArgs, const char *)) {
        if (!strPath.empty() && !EndsWithSeparator(strPath)) {
            strPath += '/';
        }
        strPath += pstrComponent;
    }
    return CopyToPool(strPath);
}

char *PathBuild(const char *pstrFirstComponent, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFirstComponent);
    char *pstrPath = PathBuildVAList(pstrFirstComponent, tArgs);
    // The function that starts an argument list must also end it. After PathBuildVAList has read
    // from tArgs, va_end is the only use still allowed.
    va_end(tArgs);
    return pstrPath;
}

// The '/' is added whatever the two texts hold, so "a/" and "b" give "a//b"; PathBuild avoids that
// doubling.
BooleanT PathAddDir(char **ppstrResult, const char *pstrBase, const char *pstrDir)
{
    if (ppstrResult == nullptr || pstrBase == nullptr || pstrDir == nullptr) {
        return FALSE;
    }
    *ppstrResult = CopyToPool(std::string(pstrBase) + "/" + pstrDir);
    return *ppstrResult != nullptr ? TRUE : FALSE;
}

BooleanT PathAddFilename(char **ppstrResult, const char *pstrBase, const char *pstrFile)
{
    return PathAddDir(ppstrResult, pstrBase, pstrFile);
}

// Gives the text before the last separator: "/a/b" becomes "/a", and so does "/a/". A text without
// a separator and one directly below the root, such as "/a", both give an empty text, so the
// result does not tell them apart.
char *PathSplit(const char *pstrPath)
{
    if (pstrPath == nullptr) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "Warning - PathSplit() passed NULL path.");
        return nullptr;
    }
    size_t lLast = LastSeparator(pstrPath);
    if (lLast == std::string::npos || lLast == 0) {
        return CopyToPool("", 0);
    }
    return CopyToPool(pstrPath, lLast);
}

// Needs a separator: "/a/b" gives "b", but plain "b" gives FALSE, where PathLeaf returns it whole.
// A path that ends in '/' gives an empty text and TRUE.
BooleanT PathLastComponent(char **ppstrLastComponent, const char *pstrPath)
{
    if (pstrPath == nullptr) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Warning - PathLastComponent() passed NULL path.");
        return FALSE;
    }
    size_t lLast = LastSeparator(pstrPath);
    if (ppstrLastComponent == nullptr || lLast == std::string::npos) {
        return FALSE;
    }
    const char *pstrLeaf = pstrPath + lLast + 1;
    *ppstrLastComponent = CopyToPool(pstrLeaf, strlen(pstrLeaf));
    return TRUE;
}

// Differs from PathLastComponent only for a path without a separator, which is taken as the leaf
// itself.
BooleanT PathLeaf(char **ppstrLastComponent, const char *pstrPath)
{
    if (pstrPath == nullptr) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Warning - PathLeaf() passed NULL path.");
        return FALSE;
    }
    if (ppstrLastComponent == nullptr) {
        return FALSE;
    }
    size_t lLast = LastSeparator(pstrPath);
    const char *pstrLeaf = lLast == std::string::npos ? pstrPath : pstrPath + lLast + 1;
    *ppstrLastComponent = CopyToPool(pstrLeaf, strlen(pstrLeaf));
    return TRUE;
}

// FALSE when a component is exactly "..". In "a/../b" the separators are at 1 and 4, and the piece
// from 2 up to 4 is the two dots. Names such as "..." or "a..b" pass. Only the text is examined;
// links are not resolved.
BooleanT PathIsDescending(const char *pstrPath)
{
    if (pstrPath == nullptr) {
        return FALSE;
    }
    size_t lStart = 0;
    std::vector<size_t> vSeparators = OffsetsOf(pstrPath, '/');
    // The end of the text acts as a last separator, so a closing ".." is examined as well.
    vSeparators.push_back(strlen(pstrPath));
    for (size_t lEnd : vSeparators) {
        if (lEnd - lStart == 2 && pstrPath[lStart] == '.' && pstrPath[lStart + 1] == '.') {
            TraceMessageInline(14, 0, eTraceLevelNormal, "Detected relative path '%s'", pstrPath);
            return FALSE;
        }
        lStart = lEnd + 1;
    }
    return TRUE;
}

// A leading '/' becomes an item of its own: "/usr/lib" gives "/", "usr" and "lib". One '/' at the
// end is accepted, but an empty component, as in "a//b", fails the call. An empty path gives an
// empty list. The caller's pointer is written only on success.
BooleanT PathToComponentList(ListO *poList, const char *pstrPath)
{
    TraceMessageInline(15, 0, eTraceLevelLibVerbose, "PathToComponentList(%p,%s)", static_cast<void *>(poList),
                       Printable(pstrPath));
    if (poList == nullptr || pstrPath == nullptr) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "PathToComponentList(%p,%s) - bad args",
                           static_cast<void *>(poList), Printable(pstrPath));
        ProcCrash(FALSE);
        return FALSE;
    }
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    bool bOk = oList != nullptr;
    // An item that did not get into the list is released here. Clearing bOk then ends the loop
    // below and leads to the release of the whole list.
    auto Append = [&](const std::string &strComponent) {
        ObjStringO oItem = ObjStringNew(strComponent.c_str());
        if (oItem == nullptr || !ListPushLastItem(oList, &oItem)) {
            ObjRelease(oItem);
            bOk = false;
        }
    };
    const char *p = pstrPath;
    std::string strComponent;
    strComponent.reserve(200);
    if (bOk && *p == '/') {
        Append("/");
        ++p;
    }
    while (bOk) {
        const char *pAt = p;
        int iChar = StrGetChar(&p);
        if (iChar == 0) {
            break;
        }
        if (iChar == '/') {
            if (strComponent.empty()) {
                TraceMessageInline(17, 0, eTraceLevelAlways, "Bad path '%s' - zero length component", pstrPath);
                bOk = false;
                break;
            }
            Append(strComponent);
            strComponent.clear();
        } else {
            // Everything from pAt up to p is copied, so both bytes of a two-byte character stay
            // together.
            strComponent.append(pAt, static_cast<size_t>(p - pAt));
        }
    }
    if (bOk && !strComponent.empty()) {
        Append(strComponent);
    }
    if (bOk) {
        *poList = oList;
    } else if (oList != nullptr) {
        ObjRelease(oList);
    }
    TraceMessageInline(18, 0, eTraceLevelLibVerbose, "%s = PathToComponentList(%p,%s)", TrueFalse(bOk),
                       static_cast<void *>(poList), pstrPath);
    return bOk ? TRUE : FALSE;
}

// The inverse step for lists of plain components: "usr" and "lib" give "usr/lib". An empty list
// gives an empty text and still TRUE.
BooleanT PathFromComponentList(char **ppstrPath, ListO oPath)
{
    TraceMessageInline(19, 0, eTraceLevelLibVerbose, "PathFromComponentList(%p,%p)", static_cast<void *>(ppstrPath),
                       static_cast<void *>(oPath));
    if (ppstrPath == nullptr || !IsList(oPath)) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "PathFromComponentList(%p,%p) - bad args",
                           static_cast<void *>(ppstrPath), static_cast<void *>(oPath));
        ProcCrash(FALSE);
        return FALSE;
    }
    *ppstrPath = CopyToPool(Join(ListStrings(oPath), "/"));
    bool bOk = *ppstrPath != nullptr;
    TraceMessageInline(21, 0, eTraceLevelLibVerbose, "%s = PathFromComponentList(%p,%p)", TrueFalse(bOk),
                       static_cast<void *>(ppstrPath), static_cast<void *>(oPath));
    return bOk ? TRUE : FALSE;
}

/* =============================================================== directories */

BooleanT PathSetDirectory(char *pstrPath)
{
    if (pstrPath == nullptr) {
        TraceMessageInline(22, 1, eTraceLevelAlways, "Error: asked to change to (null) directory");
        return FALSE;
    }
    // The current directory belongs to the whole process, so relative paths in other threads
    // resolve differently after this too.
    if (RetryEintr([&] { return chdir(pstrPath); }) != 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(23, tKeep.Value(), eTraceLevelAlways, "PathBuild: chdir gave error: %s",
                           strerror(tKeep.Value()));
        return FALSE;
    }
    return TRUE;
}

// Creates one level only. mkdir fails when the parent is missing and also when the directory
// already exists, so FALSE does not mean that the directory is absent.
BooleanT PathCreateDirectory(const char *pstrPath)
{
    if (pstrPath == nullptr) {
        TraceMessageInline(24, 0, eTraceLevelAlways, "Error: asked to create (null) directory");
        return FALSE;
    }
    umask(0);
    if (RetryEintr([&] { return mkdir(pstrPath, 0700); }) != 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(25, tKeep.Value(), eTraceLevelLibNormal, "Failed to created directory '%s': %s", pstrPath,
                           strerror(tKeep.Value()));
        return FALSE;
    }
    return TRUE;
}

BooleanT PathIsADirectory(const char *pstrPath)
{
    return FileIsDir(pstrPath);
}

BooleanT PathGetCurrentDirectory(char **ppstrCurrentDir)
{
    if (ppstrCurrentDir == nullptr) {
        return FALSE;
    }
    char acBuffer[kCurrentDirectorySize];
    if (getcwd(acBuffer, sizeof acBuffer) == nullptr) {
        return FALSE;
    }
    *ppstrCurrentDir = CopyToPool(acBuffer, strlen(acBuffer));
    return *ppstrCurrentDir != nullptr ? TRUE : FALSE;
}

BooleanT PathRemoveDirectory(char *pstrPath)
{
    return RemoveTree(pstrPath, gtRemoveTexts);
}

BooleanT PathDestroyDirectory(const char *pstrPath)
{
    return RemoveTree(pstrPath, gtDestroyTexts);
}

// The lock is set on a file beside the directory, not on the directory: "/data/x" uses
// "/data/x.lck". It therefore concerns only those who use the same file, and they must spell the
// directory alike, since "/data/x/" leads to "/data/x/.lck". The caller's pointer is written only
// with ePROK.
PathReturnE PathLock(PathLockO *poLock, const char *pstrDirectory, long lLockMode)
{
    TraceMessageInline(26, 0, eTraceLevelLibVerbose, "PathLock(%p, %s, %ld)", static_cast<void *>(poLock),
                       Printable(pstrDirectory), lLockMode);
    if (poLock == nullptr || pstrDirectory == nullptr ||
        (lLockMode != FILE_LOCK_SHARED && lLockMode != FILE_LOCK_EXCLUSIVE)) {
        TraceMessageInline(27, 0, eTraceLevelAlways, "PathLockSharedRaed(%p, %s) - bad params",
                           static_cast<void *>(poLock), Printable(pstrDirectory));
        return ePRFailed;
    }
    if (!FileIsDir(pstrDirectory)) {
        TraceMessageInline(28, 0, eTraceLevelAlways, "Cannot lock - '%s' is not a directory", pstrDirectory);
        return ePRNoSuchDirectory;
    }
    std::string strLockFile = std::string(pstrDirectory) + ".lck";
    FileHandleT tHandle = FILE_HANDLE_NONE;
    if (!FileSysOpen(&tHandle, strLockFile.c_str(), 6)) {
        TraceMessageInline(29, errno, eTraceLevelAlways, "Failed to open lock file '%s'", strLockFile.c_str());
        return ePRFailed;
    }
    if (!FileLockSet(tHandle, lLockMode)) {
        TraceMessageInline(30, errno, eTraceLevelAlways, "Failed to set lock on directory lock file");
        FileSysClose(&tHandle);
        return ePRFailed;
    }
    PathLockO oLock = ObjNew(PathLockS, PATH_LOCK_MAGIC, PATH_LOCK_DESCRIPTOR, PathLockDestructor,
                             MemGetDefaultPoolId());
    if (oLock == nullptr) {
        FileSysClose(&tHandle);
        return ePRFailed;
    }
    // From here on the object owns the handle; the failure branches before this point have to
    // close it themselves.
    oLock->tLockFileHandle = tHandle;
    oLock->pstrLockFile = CopyToPool(strLockFile);
    TraceMessageInline(31, 0, eTraceLevelLibNormal, "Locked directory '%s'", pstrDirectory);
    *poLock = oLock;
    return ePROK;
}

// Gives up the lock by closing the handle and makes no call to delete the lock file. Clearing the
// caller's pointer means that a second call gets ePRFailed instead of touching a released object.
PathReturnE PathUnLock(PathLockO *poLock)
{
    TraceMessageInline(32, 0, eTraceLevelLibVerbose, "PathUnLock(%p)", static_cast<void *>(poLock));
    if (poLock == nullptr || *poLock == nullptr || !ObjCheckType(*poLock, PATH_LOCK_MAGIC)) {
        TraceMessageInline(33, 0, eTraceLevelAlways, "PathUnLock() - munged lock object");
        return ePRFailed;
    }
    PathLockO oLock = *poLock;
    if (oLock->tLockFileHandle != FILE_HANDLE_NONE) {
        FileSysClose(&oLock->tLockFileHandle);
        oLock->tLockFileHandle = FILE_HANDLE_NONE;
    }
    TraceMessageInline(34, 0, eTraceLevelLibVerbose, "Released directory lock '%s'", Printable(oLock->pstrLockFile));
    ObjRelease(oLock);
    *poLock = nullptr;
    return ePROK;
}

/* ===================================================== application parameters */

BooleanT PathGetAppParams(const char *pstrInput, BooleanT bIsBackup, char **ppstrApplicationName,
                          char **ppstrApplicationInstance, char **ppstrRestorePath)
{
    // Takes a text such as "App:db:inst:/tmp/r" apart. For a restore this gives the name "db", the
    // instance "inst" and the restore path "/tmp/r"; for a backup the instance is "inst:/tmp/r".
    // The case of "App" does not matter.
    TraceMessageInline(35, 0, eTraceLevelLibVerbose, "PathGetAppParams called for %s and backup %s pointers %p %p %p",
                       Printable(pstrInput), TrueFalse(bIsBackup), static_cast<void *>(ppstrApplicationName),
                       static_cast<void *>(ppstrApplicationInstance), static_cast<void *>(ppstrRestorePath));
    if (pstrInput == nullptr || ppstrApplicationName == nullptr || ppstrApplicationInstance == nullptr ||
        (!bIsBackup && ppstrRestorePath == nullptr)) {
        TraceMessageInline(36, 0, eTraceLevelLibNormal, "Invalid parameters passed to PathGetAppParams");
        return FALSE;
    }
    *ppstrApplicationName = nullptr;
    *ppstrApplicationInstance = nullptr;
    if (ppstrRestorePath != nullptr) {
        *ppstrRestorePath = nullptr;
    }

    bool bOk = false;
    std::vector<size_t> vColons = OffsetsOf(pstrInput, ':');
    std::string strInput = pstrInput;
    // An empty input, or one with 99 or more colons, leaves bOk false and so gives FALSE.
    if (!strInput.empty() && vColons.size() <= kMaxAppSeparators) {
        // Without a colon the whole text is compared, so a bare "App" passes here and is then
        // refused for want of a name.
        size_t lFirstEnd = vColons.empty() ? strInput.size() : vColons[0];
        if (StrCompareNoCase(strInput.substr(0, lFirstEnd).c_str(), "App") != 0) {
            TraceMessageInline(37, 0, eTraceLevelAlways, "The application path does not start with App:");
        } else {
            std::string strName;
            if (!vColons.empty()) {
                // The name ends at the second colon or at the end of the text. In "App::x" the two
                // colons touch, which leaves an empty name.
                size_t lNameEnd = vColons.size() > 1 ? vColons[1] : strInput.size();
                strName = strInput.substr(vColons[0] + 1, lNameEnd - vColons[0] - 1);
            }
            if (strName.empty()) {
                TraceMessageInline(38, 0, eTraceLevelAlways, "Unable to get the application name");
            } else {
                TraceMessageInline(39, 0, eTraceLevelNormal, "Application name is %s", strName.c_str());
                *ppstrApplicationName = CopyToPool(strName);
                // The name alone is enough for success; the instance and the restore path stay
                // NULL when the text has none.
                bOk = true;
                if (vColons.size() > 1) {
                    size_t lInstanceStart = vColons[1] + 1;
                    std::string strAfterLast = strInput.substr(vColons.back() + 1);
                    // Only the part after the last colon can be a restore path, and only when it
                    // starts with '/'. The instance may thus hold colons itself: "App:db:a:b:/r"
                    // gives "a:b" and "/r". Otherwise everything after the second colon is the
                    // instance.
                    if (!bIsBackup && !strAfterLast.empty() && strAfterLast[0] == '/') {
                        *ppstrRestorePath = CopyToPool(strAfterLast);
                        // In "App:db:/r" the last colon is also the second one, so the end, 6,
                        // lies before the start, 7. Without the comparison below, the unsigned
                        // length would wrap round to a huge value.
                        size_t lInstanceEnd = vColons.back();
                        *ppstrApplicationInstance = CopyUnlessEmpty(
                            lInstanceEnd > lInstanceStart ? strInput.substr(lInstanceStart, lInstanceEnd - lInstanceStart)
                                                          : std::string());
                    } else {
                        *ppstrApplicationInstance = CopyUnlessEmpty(strInput.substr(lInstanceStart));
                    }
                }
            }
        }
    }
    if (!bOk) {
        FreeOutputs(ppstrApplicationName, ppstrApplicationInstance, ppstrRestorePath);
    }
    TraceMessageInline(40, 0, eTraceLevelVerbose, "PathGetAppParams returns %s App:%s Instance:%s RestPath:%s",
                       TrueFalse(bOk), Printable(*ppstrApplicationName), Printable(*ppstrApplicationInstance),
                       ppstrRestorePath != nullptr ? Printable(*ppstrRestorePath) : "NULL");
    return bOk ? TRUE : FALSE;
}

namespace {

// Puts the file into a directory named after the application: "db" with "grak_" and ".cfg" gives
// "apps/db/grak_db.cfg" below the home. Whether the file exists is not tested.
BooleanT AppFile(const char *pstrApplicationName, char **ppstrFullPath, const char *pstrPrefix,
                 const char *pstrSuffix)
{
    if (pstrApplicationName == nullptr || *pstrApplicationName == '\0' || ppstrFullPath == nullptr) {
        return FALSE;
    }
    if (!IsPlainName(pstrApplicationName)) {
        TraceMessageInline(41, 0, eTraceLevelAlways, "Refused application name '%s'", pstrApplicationName);
        return FALSE;
    }
    std::string strLeaf = std::string(pstrPrefix) + pstrApplicationName + pstrSuffix;
    *ppstrFullPath = PathHomeBuild("apps", pstrApplicationName, strLeaf.c_str(), static_cast<const char *>(nullptr));
    return *ppstrFullPath != nullptr ? TRUE : FALSE;
}

} // namespace

// For "db" the file name is "libgrak_db.so", in the same directory as the configuration file.
BooleanT PathGetAppLibrary(const char *pstrApplicationName, char **ppstrApplicationLibraryFullPath)
{
    return AppFile(pstrApplicationName, ppstrApplicationLibraryFullPath, "libgrak_", ".so");
}

BooleanT PathGetAppConfig(const char *pstrApplicationName, char **ppstrApplicationConfigFullPath)
{
    return AppFile(pstrApplicationName, ppstrApplicationConfigFullPath, "grak_", ".cfg");
}
