/*
 * guipit.cpp - the plug-in information cache: storing what a machine sent
 * (rules, icons, help files), merging remote icon rules into the local
 * information, the method, default-method and icon look-ups, confirmation
 * texts, and received locale files.
 *
 * Everything that arrives from another machine is checked before it is
 * used: every record must be of its class with the expected field list,
 * byte counts must equal the data carried, and names must be plain
 * components.  Files are written through "<file>.new", synced and renamed.
 */
#include "guipit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ktlocale.h"
#include "ktplugin.h"
#include "mem.h"
#include "objserial.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"

namespace {

const char *const kModule = "GUIPIT";
// Holds a machine's version as decimal text, for example "42" and a newline. StoreMachine puts it
// in place last, so its presence marks the rule files beside it as complete.
const char *const kTimeStamp = "TimeStamp";
const char *const kMethods = "PitMethods";
const char *const kIcons = "PitIcons";
// The icons of all machines share this one directory under the cache root, so an icon id sent by a
// second machine replaces the file of the first.
const char *const kIconDir = "Icons";
// Stands beside PIT_LOCAL_FILE and holds the same number as that object's lVersion.
const char *const kLocalVersion = "version";

/* ---- Small holders ------------------------------------------------------------- */

class Fd {
public:
    // The holder is the only owner of its descriptor. -1 stands for none, so the result of a
    // failed open can be passed straight in and shows as Ok() being false.
    explicit Fd(int i = -1) : m_i(i) {}
    ~Fd()
    {
        if (m_i >= 0) {
            close(m_i);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // The source is left with -1, or its destructor would close the descriptor that the new owner
    // is using.
    Fd(Fd &&o) noexcept : m_i(o.m_i) { o.m_i = -1; }
    Fd &operator=(Fd &&o) noexcept
    {
        // Moving an object onto itself would otherwise close the descriptor it is meant to keep.
        if (this != &o) {
            if (m_i >= 0) {
                close(m_i);
            }
            m_i = o.m_i;
            o.m_i = -1;
        }
        return *this;
    }
    /* Closes now; false when the close reported an error. */
    bool Close()
    {
        int i = m_i;
        // Cleared before the close, so the destructor can't close the same number again after it
        // has been given to another file. An empty holder closes with success.
        m_i = -1;
        return i < 0 || close(i) == 0;
    }
    int Get() const { return m_i; }
    bool Ok() const { return m_i >= 0; }

private:
    int m_i;
};

// Holds one object reference and releases it at the end of the scope, so early returns need no
// cleanup. It can't be copied, since two holders would release the same reference.
template <typename T> class Ref {
public:
    Ref() = default;
    explicit Ref(T *o) : m_o(o) {}
    ~Ref() { Reset(); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    void Reset()
    {
        if (m_o != nullptr) {
            ObjRelease(m_o);
        }
    }
    T *Get() const { return m_o; }
    T *operator->() const { return m_o; }
    T **Out()
    {
        Reset();
        return &m_o;
    }
    // Hands the reference to the caller and empties the holder. It is used where an object
    // outlives the function, as in NewMethod or when filling the icon cache.
    T *Take()
    {
        T *o = m_o;
        m_o = nullptr;
        return o;
    }

private:
    T *m_o = nullptr;
};

// Copies the text and frees the original, so the argument must not be used afterwards. Null
// becomes an empty string, which is why MachineDir and PitGetIconName take an empty root for a
// failure.
std::string Own(char *pstrText)
{
    std::string s = pstrText != nullptr ? pstrText : "";
    MemFree(pstrText);
    return s;
}

/* ---- Names and classes ------------------------------------------------------------ */

bool PlainName(const char *pstrName)
{
    // An empty name and "." mean the directory itself, ".." its parent, and a slash adds a level.
    // With these refused, a name joined to a directory stays directly inside it.
    if (pstrName == nullptr || pstrName[0] == '\0' || strcmp(pstrName, ".") == 0 || strcmp(pstrName, "..") == 0) {
        return false;
    }
    return strchr(pstrName, '/') == nullptr && strlen(pstrName) <= 255;
}

/* The object is of the class with exactly the field list this module reads. */
bool IsClass(const void *oObject, long lMagic, const char *pstrDescriptor)
{
    if (oObject == nullptr || !ObjCheckType(oObject, lMagic)) {
        return false;
    }
    // The magic alone is not enough: the callers cast to a struct and read its fields, so an
    // object with another field list would be read wrongly.
    const char *pstrHave = ObjGetDescriptor(oObject);
    return pstrHave != nullptr && strcmp(pstrHave, pstrDescriptor) == 0;
}

// An empty list passes, a null one doesn't, so optional lists have to be tested for null before
// the call. After success every oData in the list may be cast to the class.
bool ListOf(const void *oList, long lMagic, const char *pstrDescriptor)
{
    if (oList == nullptr || !ObjCheckType(oList, LIST_MAGIC)) {
        return false;
    }
    for (ListNodeO oNode = static_cast<const ListS *>(oList)->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (!IsClass(oNode->oData, lMagic, pstrDescriptor)) {
            return false;
        }
    }
    return true;
}

bool DataMatches(int32_t lByteCount, const ObjDataFieldT &tData)
{
    // Missing data counts as size 0: a record with count 0 and no data passes, one with count 10
    // and 9 bytes fails. The callers later use lByteCount as a write length cast to size_t, so a
    // negative count must not get through.
    long lSize = tData.pData != nullptr ? tData.lSize : 0;
    return lByteCount >= 0 && lSize == lByteCount && lSize <= PIT_MAX_FILE_BYTES;
}

bool FileRecordOk(const void *oFile)
{
    if (!IsClass(oFile, PIT_FILE_MAGIC, PIT_FILE_DESCRIPTOR)) {
        return false;
    }
    auto *ptFile = static_cast<const PitFileS *>(oFile);
    // The component list has to be there, though it may be empty. The file's name is not checked
    // here; the storing functions do that with PlainName.
    return DataMatches(ptFile->lByteCount, ptFile->tData) &&
           ListOf(ptFile->oComponents, OBJ_STRING_MAGIC, OBJ_STRING_DESCRIPTOR);
}

/* Splits a relative path at "/" into plain components; false for anything else. */
bool PlainComponents(const std::string &strPath, std::vector<std::string> &vParts)
{
    vParts.clear();
    // An empty path means the base directory itself, so there are no levels to open.
    if (strPath.empty()) {
        return true;
    }
    size_t lStart = 0;
    for (;;) {
        size_t lEnd = strPath.find('/', lStart);
        // "en/gui" gives "en" and "gui". "/etc", "a//b" and "a/" each contain an empty part and
        // "a/../b" contains "..", so PlainName refuses them. On false, vParts may already hold the
        // parts before the bad one.
        std::string strPart = strPath.substr(lStart, lEnd == std::string::npos ? std::string::npos : lEnd - lStart);
        if (!PlainName(strPart.c_str())) {
            return false;
        }
        vParts.push_back(strPart);
        if (lEnd == std::string::npos) {
            return true;
        }
        lStart = lEnd + 1;
    }
}

/* ---- Files -------------------------------------------------------------------------- */

bool WriteAll(int iFd, const void *pData, size_t n)
{
    auto *pb = static_cast<const char *>(pData);
    // write() may take fewer bytes than asked, so the rest is tried again. With n of 0 the data
    // pointer is never used, which lets empty records come with a null pointer.
    while (n > 0) {
        ssize_t l = write(iFd, pb, n);
        if (l < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as failure, since trying again without progress could loop forever.
        if (l <= 0) {
            return false;
        }
        pb += l;
        n -= static_cast<size_t>(l);
    }
    return true;
}

std::string NewName(const std::string &strName)
{
    return strName + ".new";
}

/* Writes "<name>.new" in the directory, synced; false (and nothing left) on any failure. */
bool WriteNewAt(int iDir, const std::string &strName, const void *pData, size_t n)
{
    std::string strNew = NewName(strName);
    // A copy left behind by an interrupted write would make O_EXCL fail. O_EXCL in turn ensures
    // that the bytes go into a newly made file and not into one, or through a link, that already
    // has the name.
    unlinkat(iDir, strNew.c_str(), 0);
    Fd tFile(openat(iDir, strNew.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool bOk = tFile.Ok() && WriteAll(tFile.Get(), pData, n) && fsync(tFile.Get()) == 0;
    // Close() stands first so that it runs after a failed write too. Its result counts because
    // some file systems report a write error only then.
    bOk = tFile.Close() && bOk;
    if (!bOk) {
        unlinkat(iDir, strNew.c_str(), 0);
    }
    return bOk;
}

bool CommitAt(int iDir, const std::string &strName)
{
    // The rename replaces the old file in one step, so a reader sees either the old or the new
    // content. If it fails, the old file stays and only the new copy is removed.
    if (renameat(iDir, NewName(strName).c_str(), iDir, strName.c_str()) != 0) {
        unlinkat(iDir, NewName(strName).c_str(), 0);
        return false;
    }
    return true;
}

// For a file that stands alone. Files that belong together are first all written with WriteNewAt
// and then committed, as in MergeLocal and StoreMachine.
bool WriteFileAt(int iDir, const std::string &strName, const void *pData, size_t n)
{
    return WriteNewAt(iDir, strName, pData, n) && CommitAt(iDir, strName);
}

/* A directory opened without following a link; the last level made (0700) when missing. */
Fd OpenDir(const std::string &strPath, bool bCreate)
{
    // An existing entry is no error here; the open below decides whether it really is a directory
    // and not a link. Only the last level is made, so its parent must exist.
    if (bCreate && mkdir(strPath.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fd();
    }
    return Fd(open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Works from the open parent, so the levels above are not looked up by name again.
Fd OpenDirAt(int iParent, const std::string &strName, bool bCreate)
{
    if (bCreate && mkdirat(iParent, strName.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fd();
    }
    return Fd(openat(iParent, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

/* The whole file (at most PIT_MAX_FILE_BYTES, read from the directory without following a link). */
bool ReadFileAt(int iDir, const std::string &strName, std::vector<char> &vData, size_t lLimit = PIT_MAX_FILE_BYTES)
{
    Fd tFile(openat(iDir, strName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat tStat;
    // The check is made on the open descriptor and not on the path, so the file checked is the
    // file that is read.
    if (!tFile.Ok() || fstat(tFile.Get(), &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
        return false;
    }
    vData.clear();
    char acBuffer[16384];
    for (;;) {
        ssize_t l = read(tFile.Get(), acBuffer, sizeof(acBuffer));
        if (l < 0 && errno == EINTR) {
            continue;
        }
        if (l < 0) {
            return false;
        }
        if (l == 0) {
            return true;
        }
        // The limit is applied to the bytes really read, so a file that grows meanwhile is bounded
        // as well. Exactly lLimit bytes pass, one more fails, and vData then holds only part of
        // the file.
        if (vData.size() + static_cast<size_t>(l) > lLimit) {
            return false;
        }
        vData.insert(vData.end(), acBuffer, acBuffer + l);
    }
}

bool Serialize(void *oObject, std::vector<char> &vData)
{
    long lSize = ObjSerializedSize(oObject);
    if (lSize < 0 || lSize > PIT_MAX_FILE_BYTES) {
        return false;
    }
    // The extra byte gives data() real storage even for a size of 0. It is cut off again below.
    vData.assign(static_cast<size_t>(lSize) + 1, 0);
    long lWritten = 0;
    // A length other than the one announced counts as failure, so no partly filled buffer is
    // written to a file.
    if (!ObjSerializeToMemory(oObject, vData.data(), &lWritten) || lWritten != lSize) {
        return false;
    }
    vData.resize(static_cast<size_t>(lSize));
    return true;
}

template <typename T> bool Reconstruct(Ref<T> &tResult, const std::vector<char> &vData, long lMagic)
{
    void *oObject = nullptr;
    // Only the class of the outermost object is asked for here. The callers still have to run
    // ListOf or IsClass before they use the fields or elements.
    if (vData.empty() ||
        !ObjReconstructObjectFromMemory(&oObject, vData.data(), static_cast<long>(vData.size()), lMagic)) {
        return false;
    }
    *tResult.Out() = static_cast<T *>(oObject);
    return true;
}

std::string VersionText(long lVersion)
{
    char ac[32];
    snprintf(ac, sizeof(ac), "%ld\n", lVersion);
    return ac;
}

/* ---- The cache directories ------------------------------------------------------------ */

std::string CacheRoot()
{
    return Own(PathHomeBuild("gui", "CachedPits", nullptr));
}

/* The machine's cache directory; made when missing and bCreate. */
Fd MachineDir(const char *pstrMachine, bool bCreate)
{
    // The name becomes a directory name below the cache root, so it has to be a plain component.
    // This also turns away null, and callers rely on that after a success.
    if (!PlainName(pstrMachine)) {
        TraceMessage(kModule, 19, 0, eTraceLevelAlways, "Refused machine name for the plug-in cache");
        return Fd();
    }
    std::string strRoot = CacheRoot();
    if (strRoot.empty()) {
        return Fd();
    }
    // The root is only opened, never made. Without it every update and look-up of a machine fails.
    Fd tRoot(open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tRoot.Ok()) {
        return Fd();
    }
    return OpenDirAt(tRoot.Get(), pstrMachine, bCreate);
}

/* ---- Rules ------------------------------------------------------------------------------- */

bool KeyMatches(int32_t lRule, long lCaller)
{
    // -1 in a rule fits every value. In the caller's value it has no such meaning: a caller's -1
    // fits only a rule's -1, not a rule's 5.
    return lRule == -1 || lRule == lCaller;
}

bool ConditionHolds(int32_t eCondition, BooleanT bA, BooleanT bB)
{
    switch (eCondition) {
    case PIT_CONDITION_ALWAYS: return true;
    case PIT_CONDITION_NOT_B: return !bB;
    case PIT_CONDITION_B: return bB != FALSE;
    case PIT_CONDITION_A: return bA != FALSE;
    case PIT_CONDITION_NOT_A: return !bA;
    // A rule with an unknown condition code never applies, so it is left out and not offered by
    // mistake.
    default: return false;
    }
}

struct CallerS {
    long lLevel;
    long lKey1;
    long lPluginId;
    long lKey3;
    long lKey4;
    BooleanT bA;
    BooleanT bB;
};

// The level is not compared here. PitGetMethods adds that test itself, and PitGetDefaultMethod
// needs it apart to tell a level that is too low from a missing default.
bool KeysAndConditionMatch(const PitMethodRuleS *p, const CallerS &c)
{
    return KeyMatches(p->lKey1, c.lKey1) && KeyMatches(p->lPluginId, c.lPluginId) && KeyMatches(p->lKey3, c.lKey3) &&
           KeyMatches(p->lKey4, c.lKey4) && ConditionHolds(p->eCondition, c.bA, c.bB);
}

/* The rule's name without the catalogue number it may carry. */
std::string RawName(const char *pstrName)
{
    std::string s = pstrName != nullptr ? pstrName : "";
    // "Stop" followed by the separator and 17 gives "Stop"; a name without a separator is returned
    // whole.
    size_t l = s.find(static_cast<char>(LOCALE_ID_SEPARATOR));
    return l == std::string::npos ? s : s.substr(0, l);
}

bool IsDefaultRule(const PitMethodRuleS *p)
{
    // The untranslated text is compared, with exact case, so the default rule is recognised
    // whatever the language.
    return RawName(p->pstrMethodName) == "Default";
}

/* The machine's method rules; the status of the look-ups when they cannot be had. */
long LoadMethodRules(Ref<ListS> &tRules, const char *pstrMachine)
{
    // A look-up also makes the directory, so a machine never heard from normally ends with
    // PIT_STATUS_NO_RULES and not with PIT_STATUS_NO_DIRECTORY.
    Fd tDir = MachineDir(pstrMachine, true);
    if (!tDir.Ok()) {
        return PIT_STATUS_NO_DIRECTORY;
    }
    std::vector<char> vData;
    // The list is put into tRules before its elements are checked, so the callers may use it only
    // when the status is PIT_STATUS_OK.
    if (!ReadFileAt(tDir.Get(), kMethods, vData) || !Reconstruct(tRules, vData, LIST_MAGIC) ||
        !ListOf(tRules.Get(), PIT_METHOD_RULE_MAGIC, PIT_METHOD_RULE_DESCRIPTOR)) {
        return PIT_STATUS_NO_RULES;
    }
    return PIT_STATUS_OK;
}

PitMethodO NewMethod(const char *pstrName, const char *pstrMachine, const char *pstrService, const char *pstrHelpRef,
                     const char *pstrExtra, BooleanT bConfirm, long lMethodId)
{
    // The holder releases the half-built method on each early return; Take() at the end passes it
    // on.
    Ref<PitMethodS> tMethod(ObjNew(PitMethodS, PIT_METHOD_MAGIC, PIT_METHOD_DESCRIPTOR, nullptr, MemGetDefaultPoolId()));
    if (tMethod.Get() == nullptr ||
        !ProcCreateAddress(&tMethod->oAddress, pstrMachine, pstrService != nullptr ? pstrService : "", 1)) {
        return nullptr;
    }
    MemPoolIdT tPool = MemGetDefaultPoolId();
    tMethod->pstrName = StrDuplicateIntoPool(pstrName != nullptr ? pstrName : "", tPool);
    if (pstrHelpRef != nullptr) {
        tMethod->pstrHelpRef = StrDuplicateIntoPool(pstrHelpRef, tPool);
    }
    if (pstrExtra != nullptr) {
        tMethod->pstrExtra = StrDuplicateIntoPool(pstrExtra, tPool);
    }
    tMethod->bConfirm = bConfirm ? TRUE : FALSE;
    tMethod->lMethodId = static_cast<int32_t>(lMethodId);
    // The name is the one text that must be there, because PitGetMethods compares it with strcmp.
    if (tMethod->pstrName == nullptr) {
        return nullptr;
    }
    return tMethod.Take();
}

PitMethodO MethodFromRule(const PitMethodRuleS *p, const char *pstrMachine)
{
    // The method carries the resolved name and not the raw rule text. Comparisons by name in
    // PitGetMethods therefore work on what the user sees.
    std::string strName = Own(LocaleResolveStringWithId(p->pstrMethodName));
    return NewMethod(strName.c_str(), pstrMachine, p->pstrService, p->pstrHelpRef, p->pstrExtra, p->bConfirm,
                     p->lMethodId);
}

bool SameString(const char *a, const char *b)
{
    // Null and empty count as equal, so a rule without a service fits a default rule whose service
    // is "".
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

/* ---- The icon rule cache ------------------------------------------------------------------- */

struct IconCacheS {
    // The rules of one machine are kept at a time. They may be used only while bLoaded is set and
    // both the machine and the version are the ones asked for.
    std::string strMachine;
    long lVersion = 0;
    bool bLoaded = false;
    void *oRules = nullptr; /* LIST of PIT_ICON_RULE */
};

IconCacheS &IconCache()
{
    // Made at the first use and never deleted, so it doesn't depend on the order in which static
    // objects are destroyed at exit.
    static IconCacheS *ptCache = new IconCacheS;
    return *ptCache;
}

void EmptyIconCache()
{
    IconCacheS &t = IconCache();
    if (t.oRules != nullptr) {
        ObjRelease(t.oRules);
    }
    t.strMachine.clear();
    t.lVersion = 0;
    t.bLoaded = false;
}

/* ---- Storing received files ------------------------------------------------------------------- */

/* Walks (and makes) the directory levels below the base; an invalid Fd on any failure. */
Fd OpenLevels(const std::string &strBase, const std::vector<std::string> &vParts, bool bBaseCreate,
              const char *pstrTraceFormat)
{
    // With the parts "en" and "gui" this opens the base, then makes and opens "en" in it and "gui"
    // in that. bBaseCreate concerns the base only; the levels below are made when missing. Without
    // parts the base itself is returned.
    Fd tDir = OpenDir(strBase, bBaseCreate);
    std::string strSoFar = strBase;
    for (const std::string &strPart : vParts) {
        if (!tDir.Ok()) {
            break;
        }
        strSoFar += "/" + strPart;
        struct stat tStat;
        // The trace comes before the level is made, and only if it isn't there yet. A null format
        // turns it off.
        if (pstrTraceFormat != nullptr && fstatat(tDir.Get(), strPart.c_str(), &tStat, AT_SYMLINK_NOFOLLOW) != 0) {
            TraceMessage(kModule, 14, 0, eTraceLevelLibNormal, pstrTraceFormat, strSoFar.c_str());
        }
        Fd tNext = OpenDirAt(tDir.Get(), strPart, true);
        // The assignment closes the level above, so few descriptors are open however deep the path
        // is. An invalid one ends the loop in the next round.
        tDir = std::move(tNext);
    }
    return tDir;
}

bool StoreIcons(ListO oIcons)
{
    // Nothing to store is a success, and the icon directory isn't made for it.
    if (oIcons == nullptr || oIcons->oFirst == nullptr) {
        return true;
    }
    Fd tDir = OpenDir(CacheRoot() + "/" + kIconDir, true);
    if (!tDir.Ok()) {
        return false;
    }
    bool bOk = true;
    for (ListNodeO oNode = oIcons->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *p = static_cast<PitIconO>(oNode->oData);
        // The file name comes from the number alone, so no received text gets into the path. Id 12
        // becomes "12.bmp", the name that PitGetIconName builds as well.
        std::string strName = std::to_string(p->lIconId) + ".bmp";
        // The write stands to the left of && so that the remaining icons are still written after
        // one has failed. ReadUpdate has already matched lByteCount with the data.
        bOk = WriteFileAt(tDir.Get(), strName, p->tData.pData, static_cast<size_t>(p->lByteCount)) && bOk;
    }
    return bOk;
}

bool StoreHelpFiles(ListO oFiles)
{
    if (oFiles == nullptr) {
        return true;
    }
    std::string strHelp = Own(PathHomeBuild("help", nullptr));
    bool bOk = true;
    for (ListNodeO oNode = oFiles->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *p = static_cast<PitFileO>(oNode->oData);
        char *pstrJoined = nullptr;
        bool bJoined = ConvertComponentListToPath(&pstrJoined, p->oComponents) != FALSE;
        std::string strPath = Own(pstrJoined);
        std::vector<std::string> vParts;
        // The list has been joined to one path and is split again at the slashes, so a component
        // that contains a slash itself is checked level by level. A refused record is traced and
        // passed over without changing the result; only a failed write does that.
        if (!bJoined || !PlainName(p->pstrName) || !PlainComponents(strPath, vParts)) {
            TraceMessage(kModule, 13, 0, eTraceLevelAlways, "Garbage dir received '%s'", strPath.c_str());
            continue;
        }
        Fd tDir = OpenLevels(strHelp, vParts, true, nullptr);
        if (!tDir.Ok() || !WriteFileAt(tDir.Get(), p->pstrName, p->tData.pData, static_cast<size_t>(p->lByteCount))) {
            TraceMessage(kModule, 16, errno, eTraceLevelAlways, "Failed to create '%s'", p->pstrName);
            bOk = false;
            continue;
        }
        TraceMessage(kModule, 7, 0, eTraceLevelLibNormal, "Got help file '%s' in '%s'", p->pstrName, strPath.c_str());
    }
    return bOk;
}

bool IconRuleEqual(const PitIconRuleS *a, const PitIconRuleS *b)
{
    // All five values must be equal, and -1 is an ordinary value here. The same keys with another
    // icon id make a different rule.
    return a->lNodeType == b->lNodeType && a->lKey1 == b->lKey1 && a->lKey2 == b->lKey2 && a->lKey3 == b->lKey3 &&
           a->lIconId == b->lIconId;
}

/* Merges the received icon rules into <home>/pit; the originals stay on any failure. */
bool MergeLocal(ListO oReceived)
{
    std::string strDir = Own(PathHomeBuild(PIT_LOCAL_DIR, nullptr));
    Fd tDir = OpenDir(strDir, false);
    std::vector<char> vData;
    Ref<PitInfoS> tLocal;
    // Without readable local information there is nothing to merge into. That is traced but
    // returned as success, so PitUpdate doesn't fail because of it.
    if (!tDir.Ok() || !ReadFileAt(tDir.Get(), PIT_LOCAL_FILE, vData) || !Reconstruct(tLocal, vData, PIT_INFO_MAGIC) ||
        !IsClass(tLocal.Get(), PIT_INFO_MAGIC, PIT_INFO_DESCRIPTOR) ||
        !ListOf(tLocal->oIconRules, PIT_ICON_RULE_MAGIC, PIT_ICON_RULE_DESCRIPTOR)) {
        TraceMessage(kModule, 11, 0, eTraceLevelAlways, "Failed to read local PIT from '%s'",
                     (strDir + "/" + PIT_LOCAL_FILE).c_str());
        return true;
    }
    // Called before either file is replaced, while both still have their old content.
    PitMakeBackup();
    bool bOk = true;
    for (ListNodeO oNode = oReceived != nullptr ? oReceived->oFirst : nullptr; bOk && oNode != nullptr;
         oNode = oNode->oNext) {
        auto *pNew = static_cast<PitIconRuleO>(oNode->oData);
        bool bPresent = false;
        // The search also covers rules added earlier in this loop, so a rule received twice is
        // added once.
        for (ListNodeO oHave = tLocal->oIconRules->oFirst; oHave != nullptr && !bPresent; oHave = oHave->oNext) {
            bPresent = IconRuleEqual(static_cast<PitIconRuleO>(oHave->oData), pNew);
        }
        if (!bPresent) {
            PitIconRuleO oCopy = ObjNew(PitIconRuleS, PIT_ICON_RULE_MAGIC, PIT_ICON_RULE_DESCRIPTOR, nullptr,
                                        MemGetDefaultPoolId());
            bOk = oCopy != nullptr;
            if (bOk) {
                *oCopy = *pNew;
                // New rules go to the front: A and B received on top of an existing C give B, A,
                // C.
                bOk = ListPushFirstItem(tLocal->oIconRules, &oCopy);
            }
        }
    }
    // The version is set to the current time even if no rule was new, so both files are rewritten
    // at each merge.
    tLocal->lVersion = static_cast<int32_t>(time(nullptr));
    std::vector<char> vObject;
    std::string strVersion = VersionText(tLocal->lVersion);
    // Both new files have to be complete on disk before the first rename. A failure up to that
    // point leaves the two originals untouched.
    bOk = bOk && Serialize(tLocal.Get(), vObject) && WriteNewAt(tDir.Get(), PIT_LOCAL_FILE, vObject.data(), vObject.size());
    bOk = bOk && WriteNewAt(tDir.Get(), kLocalVersion, strVersion.data(), strVersion.size());
    bOk = bOk && CommitAt(tDir.Get(), PIT_LOCAL_FILE) && CommitAt(tDir.Get(), kLocalVersion);
    if (!bOk) {
        unlinkat(tDir.Get(), NewName(PIT_LOCAL_FILE).c_str(), 0);
        unlinkat(tDir.Get(), NewName(kLocalVersion).c_str(), 0);
        TraceMessage(kModule, 10, 0, eTraceLevelAlways, "Failed to update local pit with remote icon rules");
        return false;
    }
    TraceMessage(kModule, 9, 0, eTraceLevelAlways, "Local Pit updated with remote icon rules");
    return true;
}

/* The received information, every record checked. */
bool ReadUpdate(Ref<PitInfoS> &tInfo, void *oUpdate)
{
    if (!IsClass(oUpdate, PIT_UPDATE_MAGIC, PIT_UPDATE_DESCRIPTOR)) {
        return false;
    }
    auto *p = static_cast<PitUpdateO>(oUpdate);
    // The size is bounded before the bytes are decoded.
    if (p->tInfo.pData == nullptr || p->tInfo.lSize <= 0 || p->tInfo.lSize > PIT_MAX_FILE_BYTES) {
        return false;
    }
    void *oObject = nullptr;
    if (!ObjReconstructObjectFromMemory(&oObject, p->tInfo.pData, p->tInfo.lSize, PIT_INFO_MAGIC)) {
        return false;
    }
    *tInfo.Out() = static_cast<PitInfoO>(oObject);
    // Both rule lists are required, though they may be empty; icons and help files may be missing
    // altogether. The storing functions cast the elements without checking them again, so a record
    // type added to them needs its check here.
    if (!IsClass(tInfo.Get(), PIT_INFO_MAGIC, PIT_INFO_DESCRIPTOR) ||
        !ListOf(tInfo->oIconRules, PIT_ICON_RULE_MAGIC, PIT_ICON_RULE_DESCRIPTOR) ||
        !ListOf(tInfo->oMethodRules, PIT_METHOD_RULE_MAGIC, PIT_METHOD_RULE_DESCRIPTOR)) {
        return false;
    }
    if (tInfo->oIcons != nullptr) {
        if (!ListOf(tInfo->oIcons, PIT_ICON_MAGIC, PIT_ICON_DESCRIPTOR)) {
            return false;
        }
        for (ListNodeO oNode = tInfo->oIcons->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            auto *pIcon = static_cast<PitIconO>(oNode->oData);
            // StoreIcons writes lByteCount bytes from pData, so the two must agree before it runs.
            if (!DataMatches(pIcon->lByteCount, pIcon->tData)) {
                return false;
            }
        }
    }
    if (tInfo->oHelpFiles != nullptr) {
        if (!ObjCheckType(tInfo->oHelpFiles, LIST_MAGIC)) {
            return false;
        }
        for (ListNodeO oNode = tInfo->oHelpFiles->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            if (!FileRecordOk(oNode->oData)) {
                return false;
            }
        }
    }
    return true;
}

/* Writes the machine's three files, TimeStamp last; on failure none of them is left. */
bool StoreMachine(int iDir, PitInfoO oInfo)
{
    std::vector<char> vMethods;
    std::vector<char> vIcons;
    std::string strVersion = VersionText(oInfo->lVersion);
    // Everything that can fail for lack of space or a bad object is done first, while the current
    // entry is still in place.
    bool bOk = Serialize(oInfo->oMethodRules, vMethods) && Serialize(oInfo->oIconRules, vIcons) &&
               WriteNewAt(iDir, kMethods, vMethods.data(), vMethods.size()) &&
               WriteNewAt(iDir, kIcons, vIcons.data(), vIcons.size());
    if (bOk) {
        /* The entry is incomplete from here until its new TimeStamp is in place. */
        bOk = (unlinkat(iDir, kTimeStamp, 0) == 0 || errno == ENOENT) && CommitAt(iDir, kMethods) &&
              CommitAt(iDir, kIcons) && WriteFileAt(iDir, kTimeStamp, strVersion.data(), strVersion.size());
    }
    if (!bOk) {
        // The earlier entry goes too, even when the failure came before the first rename. Look-ups
        // then report missing rules until the next update succeeds.
        for (const char *pstrName : {kMethods, kIcons, kTimeStamp}) {
            unlinkat(iDir, NewName(pstrName).c_str(), 0);
            unlinkat(iDir, pstrName, 0);
        }
    }
    return bOk;
}

} // namespace

BooleanT PitUpdate(const char *pstrMachine, void *oUpdate)
{
    TraceMessage(kModule, 8, 0, eTraceLevelAlways, "Update pit for '%s'", pstrMachine != nullptr ? pstrMachine : "");
    Ref<PitInfoS> tInfo;
    // The whole update is checked before anything is written, so one bad record refuses all of it.
    if (!ReadUpdate(tInfo, oUpdate)) {
        TraceMessage(kModule, 20, 0, eTraceLevelAlways, "Refused malformed plug-in information");
        return FALSE;
    }
    Fd tDir = MachineDir(pstrMachine, true);
    if (!tDir.Ok()) {
        return FALSE;
    }
    bool bOk = StoreMachine(tDir.Get(), tInfo.Get());
    // Rules are merged only from other machines and only after their entry has been stored.
    // pstrMachine can't be null here because MachineDir has accepted it.
    if (bOk && strcmp(pstrMachine, SysLocalMachineName()) != 0) {
        bOk = MergeLocal(tInfo->oIconRules);
    }
    // Icons and help files are stored even if the steps before have failed, and their own failures
    // don't change the returned value.
    StoreIcons(tInfo->oIcons);
    StoreHelpFiles(tInfo->oHelpFiles);
    return bOk ? TRUE : FALSE;
}

BooleanT PitGetVersion(long *plVersion, const char *pstrMachine)
{
    if (plVersion == nullptr) {
        return FALSE;
    }
    *plVersion = 0;
    // Asking for a version doesn't make a directory for the machine.
    Fd tDir = MachineDir(pstrMachine, false);
    std::vector<char> vData;
    Fd tFile(tDir.Ok() ? openat(tDir.Get(), kTimeStamp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!tFile.Ok()) {
        return FALSE;
    }
    char ac[80] = {0};
    // One byte of the buffer is kept for the terminator.
    ssize_t l = read(tFile.Get(), ac, 79);
    if (l < 0) {
        return FALSE;
    }
    ac[l] = '\0';
    long lVersion = 0;
    // A file that doesn't begin with a number gives TRUE and version 0. FALSE means that the file
    // could not be opened or read.
    if (sscanf(ac, "%ld", &lVersion) == 1) {
        *plVersion = lVersion;
    }
    return TRUE;
}

long PitGetMethods(ListO *poMethods, long lLevel, const char *pstrMachine, long lKey1, long lPluginId, long lKey3,
                   long lKey4, BooleanT bA, BooleanT bB)
{
    if (poMethods == nullptr) {
        return PIT_STATUS_NO_RULES;
    }
    *poMethods = nullptr;
    TraceMessage(kModule, 22, 0, eTraceLevelLibVerbose, "PitGetMethods getting methods from machine %s",
                 pstrMachine != nullptr ? pstrMachine : "(null)");
    Ref<ListS> tRules;
    long lStatus = LoadMethodRules(tRules, pstrMachine);
    if (lStatus != PIT_STATUS_OK) {
        return lStatus;
    }
    const CallerS tCaller = {lLevel, lKey1, lPluginId, lKey3, lKey4, bA, bB};
    // The level has to reach the rule's minimum in addition to the keys and the condition.
    auto Matches = [&](const PitMethodRuleS *p) { return KeysAndConditionMatch(p, tCaller) && lLevel >= p->lMinimumLevel; };
    const PitMethodRuleS *pDefault = nullptr;
    // The first default rule that applies only decides which method goes to the front. Default
    // rules themselves are never listed.
    for (ListNodeO oNode = tRules->oFirst; oNode != nullptr && pDefault == nullptr; oNode = oNode->oNext) {
        auto *p = static_cast<const PitMethodRuleS *>(oNode->oData);
        if (IsDefaultRule(p) && Matches(p)) {
            pDefault = p;
        }
    }
    Ref<ListS> tResult(ListNewFromPool(PIT_METHOD_MAGIC, MemGetDefaultPoolId()));
    if (tResult.Get() == nullptr) {
        return PIT_STATUS_NO_RULES;
    }
    bool bHelp = false;
    for (ListNodeO oNode = tRules->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *p = static_cast<const PitMethodRuleS *>(oNode->oData);
        if (IsDefaultRule(p) || p->pstrMethodName == nullptr || p->pstrMethodName[0] == '\0' || !Matches(p)) {
            continue;
        }
        PitMethodO oMethod = MethodFromRule(p, pstrMachine);
        if (oMethod == nullptr) {
            return PIT_STATUS_NO_RULES;
        }
        bool bSeen = false;
        // The resolved names are compared, and the first rule in file order wins: of two rules
        // shown as "Stop", the second is dropped.
        for (ListNodeO oHave = tResult->oFirst; oHave != nullptr && !bSeen; oHave = oHave->oNext) {
            bSeen = strcmp(static_cast<PitMethodO>(oHave->oData)->pstrName, oMethod->pstrName) == 0;
        }
        if (bSeen) {
            ObjRelease(oMethod);
            continue;
        }
        bHelp = bHelp || (oMethod->pstrHelpRef != nullptr && oMethod->pstrHelpRef[0] != '\0');
        // The default's method is recognised by service and method id, not by name. If several
        // methods fit, a later one is put in front of an earlier one.
        if (pDefault != nullptr && SameString(p->pstrService, pDefault->pstrService) &&
            p->lMethodId == pDefault->lMethodId) {
            TraceMessage(kModule, 5, 0, eTraceLevelLibNormal, "Add default method %s", oMethod->pstrName);
            ListPushFirstItem(tResult.Get(), &oMethod);
        } else {
            TraceMessage(kModule, 6, 0, eTraceLevelLibNormal, "Add method %s", oMethod->pstrName);
            ListPushLastItem(tResult.Get(), &oMethod);
        }
        // A push that succeeds takes the object over and clears the pointer. One still set here
        // was not added, so it has to be released.
        if (oMethod != nullptr) {
            ObjRelease(oMethod);
            return PIT_STATUS_NO_RULES;
        }
    }
    // One "Help" entry goes to the very end if any listed method has a help reference. It doesn't
    // pass through the check for equal names above.
    if (bHelp) {
        PitMethodO oHelp = NewMethod(LocaleGetStaticString("Help", 592), pstrMachine, PIT_HELP_SERVICE, nullptr, nullptr,
                                     FALSE, PIT_HELP_METHOD_ID);
        if (oHelp == nullptr || !ListPushLastItem(tResult.Get(), &oHelp)) {
            if (oHelp != nullptr) {
                ObjRelease(oHelp);
            }
            return PIT_STATUS_NO_RULES;
        }
    }
    *poMethods = tResult.Take();
    return PIT_STATUS_OK;
}

long PitGetDefaultMethod(PitMethodO *poMethod, long lLevel, const char *pstrMachine, long lKey1, long lPluginId,
                         long lKey3, long lKey4, BooleanT bA, BooleanT bB)
{
    if (poMethod == nullptr) {
        return PIT_STATUS_NO_RULES;
    }
    *poMethod = nullptr;
    TraceMessage(kModule, 1, 0, eTraceLevelLibNormal, "Update pit for %s\n",
                 pstrMachine != nullptr ? pstrMachine : "(null)");
    Ref<ListS> tRules;
    long lStatus = LoadMethodRules(tRules, pstrMachine);
    if (lStatus != PIT_STATUS_OK) {
        return lStatus;
    }
    const CallerS tCaller = {lLevel, lKey1, lPluginId, lKey3, lKey4, bA, bB};
    bool bLevelTooLow = false;
    for (ListNodeO oNode = tRules->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *p = static_cast<const PitMethodRuleS *>(oNode->oData);
        if (!IsDefaultRule(p) || !KeysAndConditionMatch(p, tCaller)) {
            continue;
        }
        // The search goes on, since a later default rule may ask for less. At level 2, rules with
        // the minimums 5 and 1 give the second one; the first alone gives
        // PIT_STATUS_LEVEL_TOO_LOW.
        if (lLevel < p->lMinimumLevel) {
            bLevelTooLow = true;
            continue;
        }
        PitMethodO oMethod = MethodFromRule(p, pstrMachine);
        if (oMethod == nullptr) {
            return PIT_STATUS_NO_RULES;
        }
        TraceMessage(kModule, 2, 0, eTraceLevelLibNormal, "Got default method %ld for %s %s",
                     static_cast<long>(p->lMethodId), pstrMachine, p->pstrService != nullptr ? p->pstrService : "");
        *poMethod = oMethod;
        return PIT_STATUS_OK;
    }
    return bLevelTooLow ? PIT_STATUS_LEVEL_TOO_LOW : PIT_STATUS_NO_DEFAULT;
}

long PitGetIconId(long *plIconId, const char *pstrMachine, long lNodeType, long lKey1, long lKey2, long lKey3)
{
    TraceMessage(kModule, 23, 0, eTraceLevelLibVerbose, "PitGetIconId for machine %s, nodetype %ld",
                 pstrMachine != nullptr ? pstrMachine : "(null)", lNodeType);
    if (plIconId == nullptr || pstrMachine == nullptr) {
        return PIT_STATUS_NO_ICON_RULES;
    }
    IconCacheS &tCache = IconCache();
    long lVersion = 0;
    // The result isn't needed: without a readable TimeStamp the version stays 0 and is compared as
    // such.
    PitGetVersion(&lVersion, pstrMachine);
    // PitUpdate doesn't touch this cache. Its new rules are noticed only because the version is
    // read from the file at each call and differs from the one kept.
    if (!tCache.bLoaded || tCache.strMachine != pstrMachine || tCache.lVersion != lVersion) {
        EmptyIconCache();
        Fd tDir = MachineDir(pstrMachine, false);
        std::vector<char> vData;
        Ref<ListS> tRules;
        if (tDir.Ok()) {
            TraceMessage(kModule, 3, 0, eTraceLevelLibNormal, "reload icons file");
            if (ReadFileAt(tDir.Get(), kIcons, vData) && Reconstruct(tRules, vData, LIST_MAGIC) &&
                ListOf(tRules.Get(), PIT_ICON_RULE_MAGIC, PIT_ICON_RULE_DESCRIPTOR)) {
                // The cache is filled only after the whole list has passed its checks, so the loop
                // below can cast the elements.
                tCache.oRules = tRules.Take();
                tCache.strMachine = pstrMachine;
                tCache.lVersion = lVersion;
                tCache.bLoaded = true;
            }
        }
    }
    if (!tCache.bLoaded) {
        return PIT_STATUS_NO_ICON_RULES;
    }
    for (ListNodeO oNode = static_cast<ListO>(tCache.oRules)->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *p = static_cast<const PitIconRuleS *>(oNode->oData);
        // The first rule that fits wins, so a rule with -1 in all its keys hides those behind it.
        // The output is written only on a match.
        if (KeyMatches(p->lNodeType, lNodeType) && KeyMatches(p->lKey1, lKey1) && KeyMatches(p->lKey2, lKey2) &&
            KeyMatches(p->lKey3, lKey3)) {
            *plIconId = p->lIconId;
            return PIT_STATUS_OK;
        }
    }
    return PIT_STATUS_NO_ICON_MATCH;
}

BooleanT PitGetIconName(char **ppstrPath, long lIconId)
{
    if (ppstrPath == nullptr) {
        return FALSE;
    }
    *ppstrPath = nullptr;
    std::string strRoot = CacheRoot();
    if (strRoot.empty()) {
        return FALSE;
    }
    std::string strDir = strRoot + "/" + kIconDir;
    // The directory is made when missing, but the file is not looked for: a path also comes back
    // for an icon that was never stored.
    if (mkdir(strDir.c_str(), 0700) != 0 && errno != EEXIST) {
        return FALSE;
    }
    std::string strName = std::to_string(lIconId) + ".bmp";
    *ppstrPath = PathBuild(strDir.c_str(), strName.c_str(), nullptr);
    return *ppstrPath != nullptr ? TRUE : FALSE;
}

BooleanT PitMethodConfirmMessage(char **ppstrQuestion, char **ppstrTitle, PitMethodO oMethod)
{
    if (ppstrQuestion == nullptr || ppstrTitle == nullptr) {
        return FALSE;
    }
    *ppstrQuestion = nullptr;
    *ppstrTitle = nullptr;
    // FALSE is also the answer for a method that needs no confirmation, so it doesn't always mean
    // an error.
    if (oMethod == nullptr || !ObjCheckType(oMethod, PIT_METHOD_MAGIC) || !oMethod->bConfirm) {
        return FALSE;
    }
    char *pstrLower = nullptr;
    StrConvertToLower(&pstrLower, oMethod->pstrName != nullptr ? oMethod->pstrName : "");
    std::string strName = Own(pstrLower);
    // The sentence is put together from translated pieces around the lower-case name.
    // Untranslated, a method "Restart" gets the title: Confirm "restart" operation.
    std::string strQuestion = std::string(LocaleGetStaticString("Are you sure you wish to perform the method ", 4123)) +
                              "\"" + strName + "\"" + LocaleGetStaticString(" on this item?", 3055);
    std::string strTitle = std::string(LocaleGetStaticString("Confirm ", 3056)) + "\"" + strName + "\"" +
                           LocaleGetStaticString(" operation", 3057);
    *ppstrQuestion = StrDuplicateIntoPool(strQuestion.c_str(), MemGetDefaultPoolId());
    *ppstrTitle = StrDuplicateIntoPool(strTitle.c_str(), MemGetDefaultPoolId());
    if (*ppstrQuestion == nullptr || *ppstrTitle == nullptr) {
        MemFree(*ppstrQuestion);
        MemFree(*ppstrTitle);
        return FALSE;
    }
    return TRUE;
}

BooleanT PitUpdateLocaleFiles(ListO oFiles)
{
    if (oFiles == nullptr || !ObjCheckType(oFiles, LIST_MAGIC)) {
        return FALSE;
    }
    TraceMessage(kModule, 12, 0, eTraceLevelLibNormal, "Received %ld locale files",
                 static_cast<long>(oFiles->lItemCount));
    std::string strLocale = Own(PathHomeBuild("locale", nullptr));
    bool bOk = true;
    for (ListNodeO oNode = oFiles->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // A malformed record makes the result FALSE, but the records after it are still stored.
        if (!FileRecordOk(oNode->oData)) {
            TraceMessage(kModule, 16, 0, eTraceLevelAlways, "Failed to create '%s'", "(malformed record)");
            bOk = false;
            continue;
        }
        auto *p = static_cast<PitFileO>(oNode->oData);
        char *pstrJoined = nullptr;
        bool bGarbage = !ConvertComponentListToPath(&pstrJoined, p->oComponents);
        std::string strPath = Own(pstrJoined);
        // A first level that begins with a dot is cut off: "./en/gui" becomes "en/gui". A
        // backslash is looked for only when there is no slash, and a path with neither is refused.
        // What remains still has to pass PlainComponents.
        if (!strPath.empty() && strPath[0] == '.') {
            size_t lCut = strPath.find('/');
            if (lCut == std::string::npos) {
                lCut = strPath.find('\\');
            }
            if (lCut == std::string::npos) {
                bGarbage = true;
            } else {
                strPath = strPath.substr(lCut + 1);
            }
        }
        std::vector<std::string> vParts;
        // As with help files, a refused path or name is passed over without making the result
        // FALSE.
        if (bGarbage || !PlainComponents(strPath, vParts) || !PlainName(p->pstrName)) {
            TraceMessage(kModule, 13, 0, eTraceLevelAlways, "Garbage dir received '%s'", strPath.c_str());
            continue;
        }
        // The locale directory itself must exist, as only the levels below it are made. An empty
        // path stores the file directly in it.
        Fd tDir = OpenLevels(strLocale, vParts, false, "Create locale dir '%s'");
        if (!tDir.Ok() || !WriteFileAt(tDir.Get(), p->pstrName, p->tData.pData, static_cast<size_t>(p->lByteCount))) {
            TraceMessage(kModule, 16, errno, eTraceLevelAlways, "Failed to create '%s'", p->pstrName);
            bOk = false;
            continue;
        }
        TraceMessage(kModule, 4, 0, eTraceLevelLibNormal, "Got locale file '%s'", p->pstrName);
    }
    return bOk ? TRUE : FALSE;
}

BooleanT GuiPitHasClientPlugin(const char *pstrMachine, long lPluginId)
{
    // Opened here only to give a missing directory its own trace; LoadMethodRules opens it again
    // for reading.
    Fd tDir = MachineDir(pstrMachine, true);
    if (!tDir.Ok()) {
        TraceMessage(kModule, 18, 0, eTraceLevelAlways, "Faile to get pit path for plugin id check on '%s'",
                     pstrMachine != nullptr ? pstrMachine : "(null)");
        return FALSE;
    }
    Ref<ListS> tRules;
    if (LoadMethodRules(tRules, pstrMachine) != PIT_STATUS_OK) {
        TraceMessage(kModule, 17, 0, eTraceLevelAlways, "Failed to reconstruct PIT for plugin id check on '%s'",
                     pstrMachine);
        return FALSE;
    }
    for (ListNodeO oNode = tRules->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // One rule with exactly this id is enough, whatever its level, keys or condition. A rule's
        // -1 is not taken as fitting every plug-in here.
        if (static_cast<const PitMethodRuleS *>(oNode->oData)->lPluginId == lPluginId) {
            return TRUE;
        }
    }
    return FALSE;
}
