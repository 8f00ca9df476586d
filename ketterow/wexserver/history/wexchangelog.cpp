/*
 * wexchangelog.cpp - the transfer change log (see wexchangelog.h): the
 * files and their mappings, the journal's chains, the checks of the
 * directories sent, checkpoints, saving and the compress tool it starts.
 * It owns nothing of the backup: what it needs of the transfer comes from
 * the backup context given at initialisation and from the records and
 * chunks handed to ADD_CHANGELOG.
 *
 * Every read of the mapped files goes through the bounded reader or the
 * checked accessors below; a bad offset disables the log, never reads
 * outside a mapping.
 */
#include "wexchangelog.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <set>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cfg.h"
#include "coding.h"
#include "file.h"
#include "holders.h"
#include "mem.h"
#include "path.h"
#include "procapi.h"
#include "recs.h"
#include "trace.h"
#include "wexhistory.h"
#include "wexinodes.h"
#include "wexrequest.h"
#include "wexscanrecs.h"
#include "wexserver.h"
#include "wexstream.h"

// Journals what a transfer creates, deletes and modifies, so that the directories sent can be
// compared with it. InitializeChangeLog picks the state and creates or restores the files; records
// then arrive through ADD_CHANGELOG or WexChangeLogAddRecords, AddHead checks room and conflicts,
// and AddMetadataToChangeLog stores and links them. SaveChangeLog closes the files and keeps,
// compresses or deletes them. All of it works on the one global g. Links are byte offsets into the
// entry file with 0 for none, so they stay valid when the file is mapped again. Trouble normally
// disables the log and lets the transfer go on; in state FAIL an inconsistency ends the process.
KT_TRACE_MODULE("WEXCLOG")

using kt::GetLe16;
using kt::GetLe32;
using kt::PutLe32;

namespace {

// The order is shared with astrPaths and atFd: 0 is the entry file, 1 the index, 2 the saved
// stream headers. Changing it here means changing every use of those subscripts.
const char *const kKinds[3] = {"changelog", "index", "vornheader"};
// An entry of this name sets bDBFileChanged, which later makes the root directory count as
// modified. A baseline also stores its copy of the database file under this name.
const char kDbFileName[] = ".GRAK_DATABASE_BACKUP";
// The two header types that SaveYrnHeader and ValidateYrnHeader tell apart; a chunk of another
// type is saved whole and not validated.
constexpr uint32_t kHeaderTypeInode = 1024;
constexpr uint32_t kHeaderTypeStream = 1025;

// Names the link to follow, not the kind of entry. CL_LINK_NODE and CL_CHILD_NODE read the same
// word: in a file's entry it leads to the next hard-link name, in a directory's entry to the first
// child.
enum CLNodeType { CL_ACTION_NODE = 0, CL_LINK_NODE = 1, CL_CHILD_NODE = 2, CL_STREAM_NODE = 3, CL_SIBLING_NODE = 4 };

/* One shared read/write mapping of a whole file. */
struct Mapping {
    uint8_t *p = nullptr;
    size_t n = 0;
    // Call it only when nothing is mapped, as the old address would be overwritten and lost. On
    // failure both fields keep their values.
    bool Map(int iFd, size_t nSize)
    {
        void *pv = mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
        if (pv == MAP_FAILED) {
            return false;
        }
        p = static_cast<uint8_t *>(pv);
        n = nSize;
        return true;
    }
    // With nothing mapped this counts as success, so FlushChangeLog can run in a state that has no
    // files.
    bool Sync() const { return p == nullptr || msync(p, n, MS_SYNC) == 0; }
    // Clearing both fields makes a second call harmless and lets the accessors see an empty log:
    // Next() and CurCp() then give 0.
    void Unmap()
    {
        if (p != nullptr) {
            munmap(p, n);
        }
        p = nullptr;
        n = 0;
    }
};

struct ChangeLogS {
    ChangeLogS() {}
    // Starts as NEW; InitializeChangeLog turns it into OFF, BASELINE, ACTIVE or FAIL. Disable
    // leads to DISABLED, SaveChangeLog to SAVED. Entries are taken in ACTIVE and FAIL only.
    long lState = WEX_CL_STATE_NEW;
    std::string strLogs, strHulmDir, astrPaths[3], strHulmId, strSnapId;
    kt::UniqueFd atFd[3];
    Mapping tLog, tIndex;
    // Where the next chunk goes in the header file. It is kept in 64 bits here, while the
    // journal's header and checkpoint records hold it capped at UINT32_MAX.
    uint64_t ullYrnPos = 0;
    bool bDBFileChanged = false;
    bool bHaveContext = false; /* set up with a transfer: tTransfer holds it */
    // Holds borrowed pointers into the backup context, so that context has to outlive the use of
    // the log.
    WexChangeLogTransferT tTransfer{};
    // File indexes reported as hard-linked through the link operation. IsLinked looks here as well
    // as in the backup's own hard-link map.
    std::set<uint64_t> setLinks;
    // Process ids of compress tools started and not yet reaped. They outlive a reset of the log,
    // see WexChangeLogReset.
    std::vector<pid_t> vChildren;
};

ChangeLogS g;

/* ---- state ---- */

void CloseFiles()
{
    // The paths in g stay set, which SaveChangeLog needs to delete or compress the files by name
    // afterwards.
    g.tLog.Unmap();
    g.tIndex.Unmap();
    for (kt::UniqueFd &t : g.atFd) {
        t.Reset();
    }
}

// Only the four live states change; OFF and SAVED stay as they are. Mappings and files are left
// alone, so a caller in the middle of a walk can still return, and loops end because they test
// Active(). The files go at the next SaveChangeLog.
void Disable(const char *pstrWhy)
{
    TraceMessageInline(1, 0, eTraceLevelAlways, "%s", pstrWhy);
    if (g.lState == WEX_CL_STATE_FAIL || g.lState == WEX_CL_STATE_ACTIVE || g.lState == WEX_CL_STATE_NEW ||
        g.lState == WEX_CL_STATE_BASELINE) {
        g.lState = WEX_CL_STATE_DISABLED;
    }
}

// FAIL takes entries just like ACTIVE; the two differ only in what a conflict or an inconsistency
// does.
bool Active() { return g.lState == WEX_CL_STATE_FAIL || g.lState == WEX_CL_STATE_ACTIVE; }

/* ---- checked access to the entry file ---- */

uint32_t Next() { return g.tLog.n >= WEX_CL_HEADER_SIZE ? GetLe32(g.tLog.p + WEX_CL_HDR_CUR_ENTRY) : 0; }
uint32_t CurCp() { return g.tLog.n >= WEX_CL_HEADER_SIZE ? GetLe32(g.tLog.p + WEX_CL_HDR_CUR_CP) : 0; }

// For callers that are only testing an offset: a bad one gives false and leaves the log enabled,
// unlike Word.
bool WordAt(uint32_t ulOffset, uint32_t *pul)
{
    kt::KtReader tIn(g.tLog.p, g.tLog.n);
    return tIn.Seek(ulOffset) && tIn.Le32(pul);
}

// A bad offset reads as 0, which every chain takes as its end, so callers need no error path of
// their own.
uint32_t Word(uint32_t ulOffset)
{
    uint32_t ul = 0;
    if (!WordAt(ulOffset, &ul)) {
        Disable("Changelog offset outside the log - disabling changelog");
    }
    return ul;
}

void SetWord(uint32_t ulOffset, uint32_t ul)
{
    // The sum is made in size_t because in 32 bits it could wrap: 0xFFFFFFFE + 4 would become 2
    // and pass the test.
    if (g.tLog.p == nullptr || static_cast<size_t>(ulOffset) + 4 > g.tLog.n) {
        Disable("Changelog offset outside the log - disabling changelog");
        return;
    }
    PutLe32(g.tLog.p + ulOffset, ul);
}

/* An entry offset the journal may follow: an entry written before the next free position. */
bool IsEntry(uint32_t ulOffset)
{
    // The 64 bytes of the head must lie before the next free position before the length word can
    // be read; the length then decides whether the whole entry does. The strict test, that an
    // entry really begins at an offset, is made by WexChangeLogCheckImage when a log is restored.
    if (ulOffset < WEX_CL_FIRST_ENTRY || ulOffset % 4 != 0 || static_cast<uint64_t>(ulOffset) + 64 > Next()) {
        return false;
    }
    uint32_t ulLen = 0;
    return WordAt(ulOffset + WEX_CL_E_LEN, &ulLen) && ulLen >= 1 && ulLen <= WEX_CL_MAX_NAME &&
           static_cast<uint64_t>(ulOffset) + WexChangeLogEntrySize(ulLen) <= Next();
}

uint32_t Field(uint32_t ulEntry, uint32_t ulField) { return Word(ulEntry + ulField); }

// The index is an array of 32-bit offsets with the inode number as subscript: 400 bytes serve the
// numbers 0 to 99.
uint32_t IndexWords() { return static_cast<uint32_t>(g.tIndex.n / 4); }

// A number beyond the index gives 0, the same as a number without entries, so lookups need no
// growth first.
uint32_t IndexHead(uint32_t ulInode)
{
    if (ulInode >= IndexWords()) {
        return 0;
    }
    uint32_t ul = GetLe32(g.tIndex.p + static_cast<size_t>(ulInode) * 4);
    if (ul != 0 && !IsEntry(ul)) {
        Disable("Changelog index holds an invalid offset - disabling changelog");
        return 0;
    }
    return ul;
}

// A number beyond the index is ignored. AddHead therefore grows the index before anything is
// stored.
void SetIndexHead(uint32_t ulInode, uint32_t ulOffset)
{
    if (ulInode < IndexWords()) {
        PutLe32(g.tIndex.p + static_cast<size_t>(ulInode) * 4, ulOffset);
    }
}

bool IsDirectory(uint32_t ulEntry) { return (Field(ulEntry, WEX_CL_E_ATTRIBUTES) & S_IFMT) == S_IFDIR; }
bool IsStream(uint32_t ulEntry) { return Field(ulEntry, WEX_CL_E_STREAM_TYPE) != 0; }
// Such an entry is accepted as a parent or as a stream's file whatever the action of the new entry
// is, since the directory is there both under its old and its new parent.
bool IsMovedDirectory(uint32_t ulEntry)
{
    return IsDirectory(ulEntry) && (Field(ulEntry, WEX_CL_E_FLAG) & WEX_CL_FLAG_MOVED) != 0;
}

/* The next entry of a chain, 0 at its end or at an offset that is no entry (which disables the log). */
uint32_t GetNextNode(uint32_t ulEntry, CLNodeType eType)
{
    uint32_t ulField = eType == CL_ACTION_NODE                               ? WEX_CL_E_NEXTACTION
                       : eType == CL_LINK_NODE || eType == CL_CHILD_NODE     ? WEX_CL_E_HL_OR_CHILD
                       : eType == CL_STREAM_NODE                             ? WEX_CL_E_STREAM
                                                                             : WEX_CL_E_SIBLING;
    uint32_t ulNext = Field(ulEntry, ulField);
    // The check against Next() is what keeps a damaged link from being followed into free space or
    // past the mapping.
    if (ulNext != 0 && !IsEntry(ulNext)) {
        Disable("Changelog chain holds an invalid offset - disabling changelog");
        return 0;
    }
    return ulNext;
}

/* The most entries a chain can hold: a damaged chain that loops ends here. */
uint32_t ChainBound() { return Next() / 68 + 1; }

/* Calls fn for each entry of a chain from ulFirst; fn returns false to stop.  The last entry visited. */
template <typename F> uint32_t WalkChain(uint32_t ulFirst, CLNodeType eType, F fn)
{
    uint32_t ulLast = 0;
    // A chain that loops ends here quietly, without disabling the log. With the next free position
    // at 6800 the walk makes at most 6800 / 68 + 1 = 101 steps.
    uint32_t ulSteps = ChainBound();
    // Active() is asked before every visit, so a Disable inside fn or GetNextNode ends the walk.
    // The link is read after fn has run, so fn must leave the entry's own link in this chain
    // usable.
    for (uint32_t ul = ulFirst; ul != 0 && ulSteps-- > 0 && Active(); ul = GetNextNode(ul, eType)) {
        // Set before fn is called: when fn stops the walk, the result is the entry it stopped at,
        // and when fn lets it run, the chain's tail. Many callers use it to find where to append.
        ulLast = ul;
        if (!fn(ul)) {
            break;
        }
    }
    return ulLast;
}

/* Children of a directory entry: hl_or_child, then the siblings. */
template <typename F> void WalkChildren(uint32_t ulDirectory, F fn)
{
    uint32_t ulFirst = Field(ulDirectory, WEX_CL_E_HL_OR_CHILD);
    if (ulFirst != 0 && !IsEntry(ulFirst)) {
        Disable("Changelog chain holds an invalid offset - disabling changelog");
        return;
    }
    WalkChain(ulFirst, CL_SIBLING_NODE, fn);
}

std::string EntryName(uint32_t ulEntry)
{
    // An unreadable entry gives an empty name and does not disable the log.
    WexChangeLogEntryT t;
    return WexChangeLogReadEntry(g.tLog.p, g.tLog.n, ulEntry, Next(), &t) ? t.strName : std::string();
}

/* Appends a child to a directory entry. */
void AppendChild(uint32_t ulDirectory, uint32_t ulChild)
{
    // The last-child word saves walking the siblings. Adding A to an empty directory sets first
    // and last child to A; adding B then sets A's sibling and the last child to B. The child must
    // not be on the list yet: appending the last child again would make it its own sibling.
    if (Field(ulDirectory, WEX_CL_E_HL_OR_CHILD) == 0) {
        SetWord(ulDirectory + WEX_CL_E_HL_OR_CHILD, ulChild);
    } else {
        uint32_t ulLast = Field(ulDirectory, WEX_CL_E_LAST_CHILD);
        if (!IsEntry(ulLast)) {
            Disable("Changelog chain holds an invalid offset - disabling changelog");
            return;
        }
        SetWord(ulLast + WEX_CL_E_SIBLING, ulChild);
    }
    SetWord(ulDirectory + WEX_CL_E_LAST_CHILD, ulChild);
}

/* The directory entry of a parent: same inode and generation, and a moved directory or the same action. */
uint32_t FindParent(uint32_t ulParent, uint32_t ulParentGeneration, uint32_t ulAction)
{
    uint32_t ulFound = 0;
    // The first match on the action chain wins. A result of 0 is normal: a directory that only
    // changed gets its entry late, in AddModifiedDirsToChangeLog, which then collects its
    // children.
    WalkChain(IndexHead(ulParent), CL_ACTION_NODE, [&](uint32_t ul) {
        if (Field(ul, WEX_CL_E_INODE) == ulParent && Field(ul, WEX_CL_E_GENERATION) == ulParentGeneration &&
            IsDirectory(ul) && (IsMovedDirectory(ul) || Field(ul, WEX_CL_E_ACTION) == ulAction)) {
            ulFound = ul;
            return false;
        }
        return true;
    });
    return ulFound;
}

/* ---- files ---- */

std::string Today()
{
    // The date is local time and becomes the last 8 characters of the file names.
    time_t t = time(nullptr);
    struct tm tLocal;
    localtime_r(&t, &tLocal);
    char ac[16];
    strftime(ac, sizeof ac, "%Y%m%d", &tLocal);
    return ac;
}

bool MakeDirectories(const std::string &strPath)
{
    // Creates one level at each slash and one at the end: "/var/log" makes "/var" at n = 4 and
    // "/var/log" at n = 8. A level that is already there is accepted.
    for (size_t n = 1; n <= strPath.size(); n++) {
        if (n == strPath.size() || strPath[n] == '/') {
            std::string strPart = strPath.substr(0, n);
            if (mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    struct stat tInfo;
    // EEXIST also comes back for a plain file, so the last level is looked at once more; lstat
    // refuses a symbolic link in its place.
    return lstat(strPath.c_str(), &tInfo) == 0 && S_ISDIR(tInfo.st_mode);
}

std::string LogsDirectory()
{
    // The configured directory wins; without one the log goes to "logs" under the home path. Both
    // strings are freed here after being copied.
    char *pstrLogs = nullptr;
    std::string strLogs;
    if (CfgGetString(&pstrLogs, "configure.cfg", "Directories", "Logs", "") && pstrLogs != nullptr) {
        strLogs = pstrLogs;
    }
    if (pstrLogs != nullptr) {
        MemFree(pstrLogs);
    }
    if (strLogs.empty()) {
        char *pstrHome = PathHomeBuild("logs", nullptr);
        strLogs = pstrHome != nullptr ? pstrHome : "";
        if (pstrHome != nullptr) {
            MemFree(pstrHome);
        }
    }
    return strLogs;
}

/*
 * The log files of this snapshot in the per-Hulm directory: exactly
 * "<kind>-<snapshot>-<8 digits>" (the kind without case); of several, the
 * latest date.  FALSE when one is missing or the directory is unreadable.
 */
bool LocateChangeLogFiles()
{
    DIR *pDir = opendir(g.strHulmDir.c_str());
    if (pDir == nullptr) {
        TraceMessageInline(10, errno, eTraceLevelAlways, "Unable to open logs directory %s - disabling changelog",
                           g.strHulmDir.c_str());
        return false;
    }
    std::string astrBest[3];
    while (struct dirent *pEntry = readdir(pDir)) {
        std::string strName = pEntry->d_name;
        for (int i = 0; i < 3; i++) {
            std::string strKind = kKinds[i];
            std::string strRest = "-" + g.strSnapId + "-";
            // The exact length keeps other snapshots out. For snapshot 7 the name is "changelog"
            // (9), "-7-" (3) and 8 digits, 20 characters; the same name for snapshot 17 has 21 and
            // is passed over.
            if (strName.size() != strKind.size() + strRest.size() + 8 ||
                strncasecmp(strName.c_str(), strKind.c_str(), strKind.size()) != 0 ||
                strName.compare(strKind.size(), strRest.size(), strRest) != 0) {
                continue;
            }
            std::string strDate = strName.substr(strKind.size() + strRest.size());
            // Year, month and day stand in falling weight with fixed width, so comparing the
            // digits as text compares the dates.
            if (std::all_of(strDate.begin(), strDate.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                (astrBest[i].empty() || strDate > astrBest[i].substr(astrBest[i].size() - 8))) {
                astrBest[i] = strName;
            }
        }
    }
    closedir(pDir);
    for (int i = 0; i < 3; i++) {
        if (astrBest[i].empty()) {
            TraceMessageInline(11, 0, eTraceLevelAlways,
                               "Cannot locate the Changelog files corresponding to the failed transfer - disabling "
                               "changelog");
            return false;
        }
        g.astrPaths[i] = g.strHulmDir + "/" + astrBest[i];
    }
    return true;
}

bool OpenChangeLogFiles(bool bNew)
{
    for (int i = 0; i < 3; i++) {
        // A new log empties a file left by an earlier run of the same day; a restart keeps the
        // contents, which it is about to check.
        int iFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (bNew ? O_TRUNC : 0);
        g.atFd[i].Reset(open(g.astrPaths[i].c_str(), iFlags, 0600));
        struct stat tInfo;
        // Anything but a regular file is refused before it is reserved or mapped. One failure
        // closes those already opened, so the three are open together or not at all.
        if (!g.atFd[i] || fstat(g.atFd[i].Get(), &tInfo) != 0 || !S_ISREG(tInfo.st_mode)) {
            TraceMessageInline(12, errno, eTraceLevelAlways, "Opening Changelog files failed - disabling changelog");
            CloseFiles();
            return false;
        }
    }
    return true;
}

/* Reserves a file's blocks up to nSize: a full disk shows here, not as a fault on a mapped page. */
bool Reserve(int iFd, size_t nSize)
{
    // posix_fallocate returns its error and does not set errno, hence the separate variable. It
    // lengthens a short file with zero bytes and never shortens a long one.
    int iError = posix_fallocate(iFd, 0, static_cast<off_t>(nSize));
    if (iError != 0) {
        TraceMessageInline(13, iError, eTraceLevelAlways, "Cannot reserve %zu bytes for the changelog: %s", nSize,
                           strerror(iError));
        return false;
    }
    return true;
}

bool MapChangeLogFiles(size_t nIndex, size_t nLog)
{
    // The index comes first in the parameters but is file 1; the entry file is 0. If the second
    // mapping fails the first one is still in place, and callers have to use CloseFiles.
    if (!Reserve(g.atFd[1].Get(), nIndex) || !Reserve(g.atFd[0].Get(), nLog) || !g.tIndex.Map(g.atFd[1].Get(), nIndex) ||
        !g.tLog.Map(g.atFd[0].Get(), nLog)) {
        TraceMessageInline(14, errno, eTraceLevelAlways, "mmap failed, inodeMap : %p, changeLog : %p",
                           static_cast<void *>(g.tIndex.p), static_cast<void *>(g.tLog.p));
        return false;
    }
    return true;
}

/* ---- growth ---- */

/*
 * Makes room for an entry of inode numbers up to ulInode: both sizes
 * double until the index holds the number and 1096 bytes stay free after
 * the next position.  An index that would reach 16 MiB disables the log.
 */
bool ExpandChangeLog(uint32_t ulInode, uint32_t ulNeed)
{
    uint64_t ullIndex = g.tIndex.n, ullLog = g.tLog.n;
    uint32_t ulNext = Next();
    // For an index of 400 bytes and inode 250, the first doubling gives 200 numbers and the second
    // 400, so both files end four times as large. ulNeed counts when one entry is larger than the
    // usual room. The sizes are held in 64 bits so the doubling can't wrap.
    while (ulInode >= ullIndex / 4 || ullLog - ulNext < std::max<uint64_t>(WEX_CL_ROOM, ulNeed)) {
        // Asked before doubling, so the limits are not passed. The entry file must stay within 32
        // bits because the offsets in it are 32-bit words.
        if (ullIndex * 2 >= WEX_CL_INDEX_LIMIT || ullLog * 2 > UINT32_MAX) {
            TraceMessageInline(20, 0, eTraceLevelAlways, "Changelog expansion from %u to %u failed",
                               static_cast<unsigned>(g.tIndex.n), static_cast<unsigned>(ullIndex * 2));
            Disable("Changelog cannot grow any further - disabling changelog");
            return false;
        }
        ullIndex *= 2;
        ullLog *= 2;
    }
    if (ullIndex == g.tIndex.n && ullLog == g.tLog.n) {
        return true;
    }
    TraceMessageInline(21, 0, eTraceLevelNormal, "Expanding Changelog size to %u and Index size to %u",
                       static_cast<unsigned>(ullLog), static_cast<unsigned>(ullIndex));
    // The new mappings may lie at other addresses. Offsets stay good, but a pointer computed from
    // g.tLog.p or g.tIndex.p before this call does not, so callers grow first and take addresses
    // afterwards.
    g.tLog.Unmap();
    g.tIndex.Unmap();
    // The magic word shows that the mapping still starts with this log's header after the change
    // of size.
    if (!MapChangeLogFiles(ullIndex, ullLog) || GetLe32(g.tLog.p + WEX_CL_HDR_MAGIC) != WEX_CL_MAGIC) {
        CloseFiles();
        Disable("Changelog expansion failed - disabling changelog");
        return false;
    }
    return true;
}

/* ---- adding entries ---- */

struct HeadS {
    // The entry's head in memory, one element per word; a WEX_CL_E_ field is a byte offset, so it
    // is divided by 4 here.
    uint32_t aul[16] = {};
    std::string strName;
};

/* Does a new entry of number ulNumber and generation ulGeneration conflict with that number's entries? */
bool CheckCLentryForConflicts(uint32_t ulNumber, uint32_t ulGeneration, uint32_t ulAction, long lKind)
{
    // Compares the new entry with what the same number already did; a higher generation is taken
    // as a later use of the number. A MODIFY conflicts with nothing. The walk stops at the first
    // conflict.
    bool bConflict = false;
    WalkChain(IndexHead(ulNumber), CL_ACTION_NODE, [&](uint32_t ul) {
        // A stream is indexed under its own number, so its own generation is compared and not that
        // of the file it belongs to.
        uint32_t ulOld = IsStream(ul) ? Field(ul, WEX_CL_E_EA_GENERATION) : Field(ul, WEX_CL_E_GENERATION);
        uint32_t ulOldAction = Field(ul, WEX_CL_E_ACTION) & ~static_cast<uint32_t>(WEX_CL_MOVE);
        if (ulAction == WEX_CL_CREATE) {
            // A number can be created once, and only in a generation later than the deleted one.
            // After DELETE of generation 7, CREATE of 8 passes and CREATE of 7 conflicts. A
            // further name of a hard-linked file is exempt from the second test.
            bConflict = (ulOldAction == WEX_CL_CREATE && ulOld != ulGeneration) ||
                        (ulOldAction == WEX_CL_DELETE && ulOld >= ulGeneration && lKind != WEX_CL_KIND_NAME);
        } else if (ulAction == WEX_CL_DELETE) {
            // A second DELETE of a number conflicts unless it removes another name. After CREATE
            // of generation 8, DELETE of 7 is the old file going and passes, while DELETE of 9
            // conflicts.
            bConflict = (ulOldAction == WEX_CL_DELETE && lKind != WEX_CL_KIND_NAME) ||
                        (ulOldAction == WEX_CL_CREATE && ulOld < ulGeneration);
        }
        return !bConflict;
    });
    return bConflict;
}

void FailStop();

/* Stores the head and links it into its chains (AddMetadataToChangeLog). */
void AddMetadataToChangeLog(HeadS &tHead, long lKind)
{
    // AddHead has already grown both files, so the whole entry fits at the next free position and
    // the index holds the numbers used below.
    uint32_t ulAt = Next();
    // Counts the closing zero byte. The name is copied without one; the memset below supplies it
    // along with any padding.
    uint32_t ulLen = static_cast<uint32_t>(tHead.strName.size()) + 1;
    uint32_t ulSize = WexChangeLogEntrySize(ulLen);
    // The move mark is taken out of the action and kept as a flag, so that later comparisons see a
    // plain CREATE.
    if ((tHead.aul[WEX_CL_E_ACTION / 4] & WEX_CL_MOVE) != 0) {
        tHead.aul[WEX_CL_E_ACTION / 4] &= ~static_cast<uint32_t>(WEX_CL_MOVE);
        tHead.aul[WEX_CL_E_FLAG / 4] |= WEX_CL_FLAG_MOVED;
    }
    tHead.aul[WEX_CL_E_LEN / 4] = ulLen;
    memset(g.tLog.p + ulAt, 0, ulSize);
    for (uint32_t i = 0; i < 16; i++) {
        PutLe32(g.tLog.p + ulAt + i * 4, tHead.aul[i]);
    }
    memcpy(g.tLog.p + ulAt + WEX_CL_E_NAME, tHead.strName.data(), tHead.strName.size());
    /* The entry becomes part of the journal before it is linked, so the chains may point at it. */
    SetWord(WEX_CL_HDR_CUR_ENTRY, ulAt + ulSize);

    uint32_t ulInode = tHead.aul[WEX_CL_E_INODE / 4], ulGeneration = tHead.aul[WEX_CL_E_GENERATION / 4];
    uint32_t ulAction = tHead.aul[WEX_CL_E_ACTION / 4];
    bool bStream = lKind == WEX_CL_KIND_STREAM;
    // A stream is found through its own inode number and everything else through the file's. The
    // four values chosen here let one walk serve both cases.
    uint32_t ulKey = bStream ? tHead.aul[WEX_CL_E_EA_INODE / 4] : ulInode;
    uint32_t ulKeyGeneration = bStream ? tHead.aul[WEX_CL_E_EA_GENERATION / 4] : ulGeneration;
    uint32_t ulKeyField = bStream ? WEX_CL_E_EA_INODE : WEX_CL_E_INODE;
    uint32_t ulKeyGenField = bStream ? WEX_CL_E_EA_GENERATION : WEX_CL_E_GENERATION;
    uint32_t ulSame = 0;
    // The callback never stops the walk, because two results are needed: the first entry with the
    // same number, generation and action, and the tail of the chain.
    uint32_t ulLast = WalkChain(IndexHead(ulKey), CL_ACTION_NODE, [&](uint32_t ul) {
        if (ulSame == 0 && Field(ul, ulKeyField) == ulKey && Field(ul, ulKeyGenField) == ulKeyGeneration &&
            Field(ul, WEX_CL_E_ACTION) == ulAction) {
            ulSame = ul;
        }
        return true;
    });
    // A further name of the same file goes on the link chain of the first entry and not on the
    // action chain, so it is reached only through that first entry. A directory can't do this, as
    // the word holds its children.
    if (lKind == WEX_CL_KIND_NAME && ulSame != 0 && !IsDirectory(ulSame)) {
        uint32_t ulTail = WalkChain(ulSame, CL_LINK_NODE, [](uint32_t) { return true; });
        SetWord(ulTail + WEX_CL_E_HL_OR_CHILD, ulAt);
    } else if (ulSame == 0) {
        // First entry of the number: the index points at it. Otherwise the tail of the action
        // chain does, which keeps the actions on one number in the order they were added.
        if (ulLast == 0) {
            SetIndexHead(ulKey, ulAt);
        } else {
            SetWord(ulLast + WEX_CL_E_NEXTACTION, ulAt);
        }
    }
    if (bStream) {
        // A stream also hangs from the entry of its file. If that entry has not been added yet,
        // the stream is reachable only through the index under its own number.
        uint32_t ulFile = 0;
        WalkChain(IndexHead(ulInode), CL_ACTION_NODE, [&](uint32_t ul) {
            if (Field(ul, WEX_CL_E_INODE) == ulInode && Field(ul, WEX_CL_E_GENERATION) == ulGeneration &&
                !IsStream(ul) && (IsMovedDirectory(ul) || Field(ul, WEX_CL_E_ACTION) == ulAction)) {
                ulFile = ul;
                return false;
            }
            return true;
        });
        if (ulFile != 0) {
            uint32_t ulTail = WalkChain(ulFile, CL_STREAM_NODE, [](uint32_t) { return true; });
            SetWord(ulTail + WEX_CL_E_STREAM, ulAt);
        }
    } else if (uint32_t ulParent = FindParent(tHead.aul[WEX_CL_E_PARENT_INODE / 4],
                                              tHead.aul[WEX_CL_E_PARENT_GENERATION / 4], ulAction);
               ulParent != 0 && ulParent != ulAt) {
        // Not reached when the parent found is the entry itself: a directory that names itself as
        // parent would become its own child.
        AppendChild(ulParent, ulAt);
    }
    if (tHead.strName == kDbFileName) {
        g.bDBFileChanged = true;
    }
}

const char *ActionName(uint32_t ulAction)
{
    return ulAction == WEX_CL_DELETE ? "DELETE" : ulAction == WEX_CL_CREATE ? "CREATE" : ulAction == WEX_CL_MODIFY ? "MODIFY" : "?";
}

void AddHead(HeadS &tHead, long lKind)
{
    uint32_t ulInode = tHead.aul[WEX_CL_E_INODE / 4], ulEa = tHead.aul[WEX_CL_E_EA_INODE / 4];
    // The limit includes the closing zero byte and is the one the readers apply; a longer name
    // would make the entry unreadable.
    if (tHead.strName.size() + 1 > WEX_CL_MAX_NAME) {
        Disable("Changelog entry name too long - disabling changelog");
        return;
    }
    uint32_t ulSize = WexChangeLogEntrySize(static_cast<uint32_t>(tHead.strName.size()) + 1);
    // The parent's number counts too, since it is looked up in the index. Growth comes before the
    // conflict check and the store, which both rely on the mapping staying where it is.
    if (!ExpandChangeLog(std::max({ulInode, ulEa, tHead.aul[WEX_CL_E_PARENT_INODE / 4]}), ulSize)) {
        return;
    }
    uint32_t ulAction = tHead.aul[WEX_CL_E_ACTION / 4] & ~static_cast<uint32_t>(WEX_CL_MOVE);
    // For a stream only its own number is tested, as entries of the file it belongs to are
    // expected under the other one. An entry of another kind that also carries a second number is
    // tested under both.
    bool bConflict =
        (lKind != WEX_CL_KIND_STREAM &&
         CheckCLentryForConflicts(ulInode, tHead.aul[WEX_CL_E_GENERATION / 4], ulAction, lKind)) ||
        (ulEa != 0 && CheckCLentryForConflicts(ulEa, tHead.aul[WEX_CL_E_EA_GENERATION / 4], ulAction, lKind));
    // The chain walks of the conflict check may themselves have found damage and disabled the log.
    if (!Active()) {
        return;
    }
    if (bConflict) {
        TraceMessageInline(30, 0, eTraceLevelAlways,
                           "New Inode(%u,%u)/EaInode(%u,%u) conflicts with existing entries in changelog", ulInode,
                           tHead.aul[WEX_CL_E_GENERATION / 4], ulEa, tHead.aul[WEX_CL_E_EA_GENERATION / 4]);
        // In state FAIL a conflict ends the process. In state ACTIVE the new entry is dropped and
        // the log goes on.
        if (g.lState == WEX_CL_STATE_FAIL) {
            FailStop();
        }
        return;
    }
    TraceMessageInline(31, 0, eTraceLevelHiVerbose, "ADD %s (%u,%u) parent (%u,%u) type %ld", ActionName(ulAction),
                       ulInode, tHead.aul[WEX_CL_E_GENERATION / 4], tHead.aul[WEX_CL_E_PARENT_INODE / 4],
                       tHead.aul[WEX_CL_E_PARENT_GENERATION / 4], lKind);
    AddMetadataToChangeLog(tHead, lKind);
}

// The record's first word is handed to the decoder as its length, so p must point at a whole
// record image. DecodeInode below works the same way.
bool DecodeHistory(const void *p, WexHistoryInodeRecordV4S *pt)
{
    return p != nullptr && WexHistoryInodeDecode(p, GetLe32(p), pt);
}

bool DecodeInode(const void *p, WexInodeRecordS *pt) { return p != nullptr && WexInodeRecordDecode(p, GetLe32(p), pt); }

/* A head from the values both record kinds carry, in the entry's word order. */
static_assert(WEX_CL_E_GENERATION == 4 && WEX_CL_E_EA_INODE == 8 && WEX_CL_E_EA_GENERATION == 12 &&
                  WEX_CL_E_ACTION == 16 && WEX_CL_E_STREAM_TYPE == 20 && WEX_CL_E_ATTRIBUTES == 24 &&
                  WEX_CL_E_PARENT_INODE == 28 && WEX_CL_E_PARENT_GENERATION == 32,
              "MakeHead takes the first nine words in order");
// Only the nine leading words are given. The other seven, among them flag, length and all chain
// links, stay 0 until the entry is stored.
HeadS MakeHead(std::initializer_list<uint32_t> ilWords, const std::string &strName)
{
    HeadS h;
    std::copy(ilWords.begin(), ilWords.end(), h.aul);
    h.strName = strName;
    return h;
}

HeadS HeadFromHistory(const WexHistoryInodeRecordV4S &t, long lAction)
{
    return MakeHead({t.ulInode, t.ulGeneration, t.ulStreamInode, t.ulStreamGeneration, static_cast<uint32_t>(lAction),
                     static_cast<uint32_t>(t.lStreamType), t.ulMode, t.ulParentInode, t.ulParentGeneration},
                    t.strName);
}

// A scan record supplies no stream type here, so the word is just 1 for a stream and 0 otherwise;
// HeadFromHistory keeps the type the record holds.
HeadS HeadFromInode(const WexInodeRecordS &t, long lKind, long lAction)
{
    return MakeHead({t.ulInode, t.ulGeneration, t.ulEaInode, t.ulEaGeneration, static_cast<uint32_t>(lAction),
                     lKind == WEX_CL_KIND_STREAM ? 1U : 0U, t.ulMode, t.ulParentInode, t.ulParentGeneration},
                    t.strName);
}

/* A file index of a hard-linked file: in the backup's hard-link map or noted here (oper 64). */
bool IsLinked(uint64_t ullFileIndex)
{
    return g.setLinks.count(ullFileIndex) != 0 ||
           (g.tTransfer.ptScan != nullptr && WexBackupFindLinkEntry(g.tTransfer.ptScan, ullFileIndex) != nullptr);
}

// The history record wins when both are given. With neither, an entry would be missing from the
// journal, so the log is disabled rather than left incomplete.
void AddRecords(long lOper, const WexHistoryInodeRecordV4S *ptHist, const WexInodeRecordS *ptInode, long lKind,
                long lAction)
{
    if (ptHist == nullptr && ptInode == nullptr) {
        TraceMessageInline(40, 0, eTraceLevelAlways,
                           "ADD_INODE : Both history and Inode are NULL - oper : %ld, type : %ld, action : %ld", lOper,
                           lKind, lAction);
        Disable("Changelog entry without a record - disabling changelog");
        return;
    }
    bool bLinked = IsLinked(ptHist != nullptr ? ptHist->ullFileIndex : ptInode->ullFileIndex);
    // Hard-linked files have several names and are reported by separate calls. These two flags let
    // one caller skip them and another pass nothing else.
    if (((lOper & WEX_CL_FLAG_SKIP_LINKED) != 0 && bLinked) || ((lOper & WEX_CL_FLAG_ONLY_LINKED) != 0 && !bLinked)) {
        return;
    }
    if ((lOper & WEX_CL_FLAG_KIND_FROM_HISTORY) != 0 && ptHist != nullptr) {
        // With this flag a stream type in the record overrides the kind the caller gave. Otherwise
        // the caller's kind stays, and "from the record" becomes a plain file.
        lKind = ptHist->lStreamType != 0 ? WEX_CL_KIND_STREAM : lKind == WEX_CL_KIND_FROM_RECORD ? WEX_CL_KIND_FILE : lKind;
    }
    if (lKind == WEX_CL_KIND_FROM_RECORD) {
        lKind = ptHist != nullptr && ptHist->lStreamType != 0 ? WEX_CL_KIND_STREAM : WEX_CL_KIND_FILE;
    }
    HeadS tHead = ptHist != nullptr ? HeadFromHistory(*ptHist, lAction) : HeadFromInode(*ptInode, lKind, lAction);
    AddHead(tHead, lKind);
}

void AddInodeToChangeLog(long lOper, const void *ptHist, const void *ptInode, long lKind, long lAction)
{
    WexHistoryInodeRecordV4S tHist;
    WexInodeRecordS tInode;
    bool bHist = DecodeHistory(ptHist, &tHist);
    // The scan record is decoded only if the history record is absent or unreadable. If neither
    // decodes, AddRecords gets two null pointers and disables the log.
    bool bInode = !bHist && DecodeInode(ptInode, &tInode);
    AddRecords(lOper, bHist ? &tHist : nullptr, bInode ? &tInode : nullptr, lKind, lAction);
}

/* A history record and the scan record of the same file under another parent: a moved CREATE and a DELETE. */
void DetectMove(const WexHistoryInodeRecordV4S &tHist, const WexInodeRecordS &tInode)
{
    // It must be the same inode and generation under a different parent; a rename within one
    // directory is not reported. Hard-linked files are left out, because one of several names
    // under another parent does not show a move.
    if (tHist.ulInode != tInode.ulInode || tHist.ulGeneration != tInode.ulGeneration || tInode.lLinks > 1 ||
        IsLinked(tInode.ullFileIndex) ||
        (tHist.ulParentInode == tInode.ulParentInode && tHist.ulParentGeneration == tInode.ulParentGeneration)) {
        return;
    }
    // The CREATE has to come first. For generation 7, a DELETE after a CREATE of 7 passes the
    // conflict check, but a CREATE of 7 after a DELETE of 7 is refused.
    HeadS tCreate = HeadFromInode(tInode, WEX_CL_KIND_FILE, WEX_CL_MOVED_CREATE);
    AddHead(tCreate, WEX_CL_KIND_FILE);
    if (Active()) {
        HeadS tDelete = HeadFromHistory(tHist, WEX_CL_DELETE);
        AddHead(tDelete, WEX_CL_KIND_FILE);
    }
}

/* ---- modified directories ---- */

bool OnChildren(uint32_t ulDirectory, uint32_t ulEntry)
{
    bool bFound = false;
    WalkChildren(ulDirectory, [&](uint32_t ul) {
        bFound = ul == ulEntry;
        return !bFound;
    });
    return bFound;
}

void AssociateInodeToChildren(uint32_t ulDirectory)
{
    uint32_t ulInode = Field(ulDirectory, WEX_CL_E_INODE), ulGeneration = Field(ulDirectory, WEX_CL_E_GENERATION);
    // Collects children whose entries were added before the directory had one. This visits every
    // number in the index, once for each directory given a late entry.
    for (uint32_t i = WEX_HULM_ROOT_INODE; i < IndexWords() && Active(); i++) {
        uint32_t ulHead = IndexHead(i);
        if (ulHead == 0 || IsStream(ulHead)) {
            continue;
        }
        WalkChain(ulHead, CL_ACTION_NODE, [&](uint32_t ul) {
            if (Field(ul, WEX_CL_E_PARENT_INODE) == ulInode && Field(ul, WEX_CL_E_PARENT_GENERATION) == ulGeneration) {
                // OnChildren guards against appending an entry twice, which would tie its sibling
                // link into a loop. After the first entry with this parent the walk goes on to the
                // next inode number.
                if (ul != ulDirectory && !OnChildren(ulDirectory, ul)) {
                    AppendChild(ulDirectory, ul);
                }
                return false;
            }
            return true;
        });
    }
}

void AddModifiedDirsToChangeLog()
{
    RecsO oInodes = g.tTransfer.ptRecords != nullptr ? g.tTransfer.ptRecords->oRecsInodes : nullptr;
    if (oInodes == nullptr) {
        return;
    }
    // The record file is shared with the backup, so its reading position is put back at the end.
    int64 llPosition = RecsPosition(oInodes);
    bool bDbBackup = g.tTransfer.ptSupportFiles != nullptr && g.tTransfer.ptSupportFiles->lDbBackupLevel > 0;
    RecsRewind(oInodes);
    void *pRecord = nullptr;
    while (Active() && RecsRead(&pRecord, oInodes) == RECS_RESULT_OK) {
        WexInodeRecordS t;
        if (!DecodeInode(pRecord, &t)) {
            continue;
        }
        uint32_t ulEntry = 0;
        WalkChain(IndexHead(t.ulInode), CL_ACTION_NODE, [&](uint32_t ul) {
            if (Field(ul, WEX_CL_E_INODE) == t.ulInode && Field(ul, WEX_CL_E_GENERATION) == t.ulGeneration) {
                ulEntry = ul;
                return false;
            }
            return true;
        });
        if (ulEntry == 0) {
            // The root also counts as changed when a database backup runs or the database file got
            // an entry, even if its own state does not say so.
            bool bChanged = t.lState == 1 || t.lState == 3 || t.lState == 4 ||
                            (t.ulInode == WEX_HULM_ROOT_INODE && (bDbBackup || g.bDBFileChanged));
            if ((t.ulMode & S_IFMT) == S_IFDIR && bChanged) {
                HeadS tHead = HeadFromInode(t, WEX_CL_KIND_FILE, WEX_CL_MODIFY);
                AddHead(tHead, WEX_CL_KIND_FILE);
                uint32_t ulNew = Active() ? IndexHead(t.ulInode) : 0;
                // A MODIFY does not conflict, and a new entry is put at the end of its number's
                // action chain, so the tail is the entry just added.
                ulNew = WalkChain(ulNew, CL_ACTION_NODE, [](uint32_t) { return true; });
                if (ulNew != 0) {
                    AssociateInodeToChildren(ulNew);
                }
            }
            continue;
        }
        /* Entries added before their parent was known get it now. */
        WalkChain(IndexHead(t.ulInode), CL_ACTION_NODE, [&](uint32_t ulAction) {
            // For a directory the inner walk visits the entry alone, because the callback stops it
            // at once: its link word leads to children, not to more names. For a file it goes
            // through all names on the link chain.
            WalkChain(ulAction, IsDirectory(ulAction) ? CL_ACTION_NODE : CL_LINK_NODE, [&](uint32_t ul) {
                // A parent number of 0 stands for a parent that was unknown when the entry was
                // added.
                if (Field(ul, WEX_CL_E_PARENT_INODE) == 0) {
                    SetWord(ul + WEX_CL_E_PARENT_INODE, t.ulParentInode);
                    SetWord(ul + WEX_CL_E_PARENT_GENERATION, t.ulParentGeneration);
                    if (!IsStream(ul)) {
                        uint32_t ulParent = FindParent(t.ulParentInode, t.ulParentGeneration, Field(ul, WEX_CL_E_ACTION));
                        if (ulParent != 0 && !OnChildren(ulParent, ul)) {
                            AppendChild(ulParent, ul);
                        }
                    }
                }
                return !IsDirectory(ulAction);
            });
            return true;
        });
    }
    RecsSeek(oInodes, llPosition);
}

/* ---- validation of the directories sent ---- */

void Inconsistent()
{
    // In state ACTIVE the trace line written by the caller is all that happens; in state FAIL this
    // does not return.
    if (g.lState == WEX_CL_STATE_FAIL) {
        FailStop();
    }
}

/* Marks the journal entry a directory record names; FALSE when there is none. */
bool ValidateDirectoryEntry(uint32_t ulDirInode, uint32_t ulDirGeneration, const WexChangeLogDirRecordT &tRecord)
{
    // Directory records say added or removed and nothing else is looked for, so a MODIFY entry is
    // not matched by any of them.
    uint32_t ulAction = tRecord.ulAction == WEX_DIRENT_ACTION_ADD ? WEX_CL_CREATE : WEX_CL_DELETE;
    bool bMatched = false;
    WalkChain(IndexHead(tRecord.ulInode), CL_ACTION_NODE, [&](uint32_t ul) {
        if (Field(ul, WEX_CL_E_INODE) != tRecord.ulInode || Field(ul, WEX_CL_E_GENERATION) != tRecord.ulGeneration ||
            Field(ul, WEX_CL_E_ACTION) != ulAction) {
            return true;
        }
        // For a directory only the entry itself is compared, since the callback ends the walk
        // after one visit. For a file each hard-link name is tried, because every name has its own
        // parent and its own record.
        WalkChain(ul, IsDirectory(ul) ? CL_SIBLING_NODE : CL_LINK_NODE, [&](uint32_t ulName) {
            if (Field(ulName, WEX_CL_E_ACTION) == ulAction && Field(ulName, WEX_CL_E_PARENT_INODE) == ulDirInode &&
                Field(ulName, WEX_CL_E_PARENT_GENERATION) == ulDirGeneration &&
                Field(ulName, WEX_CL_E_LEN) == tRecord.strName.size() + 1 && EntryName(ulName) == tRecord.strName) {
                // The mark is read at the end of ValidateYrnHeader, where a child without it means
                // a change that was logged but not sent.
                SetWord(ulName + WEX_CL_E_FLAG, Field(ulName, WEX_CL_E_FLAG) | WEX_CL_FLAG_MATCHED);
                bMatched = true;
            }
            return !IsDirectory(ul) && !bMatched;
        });
        return !bMatched;
    });
    return bMatched;
}

void ValidateYrnHeader(const WexChangeLogChunkT *ptChunk)
{
    if (ptChunk == nullptr || ptChunk->pbChunk == nullptr || ptChunk->nLength < WEX_STREAM_BLOCK) {
        return;
    }
    const uint8_t *p = ptChunk->pbChunk;
    if (GetLe32(p + WEX_HEADER_AT_TYPE) != kHeaderTypeInode ||
        GetLe32(p + WEX_HEADER_AT_INODE_ATTRIBUTES + WEX_INODE_AT_FILE_TYPE) != WEX_FILE_TYPE_DIRECTORY) {
        return;
    }
    uint32_t ulInode = GetLe32(p + WEX_HEADER_AT_INODE), ulGeneration = GetLe32(p + WEX_HEADER_AT_GENERATION);
    uint32_t ulHead = IndexHead(ulInode);
    uint32_t ulDirectory = 0;
    // A directory being sent must have been created or modified; an entry that deletes the same
    // inode does not count.
    WalkChain(ulHead, CL_ACTION_NODE, [&](uint32_t ul) {
        uint32_t ulAction = Field(ul, WEX_CL_E_ACTION);
        if (Field(ul, WEX_CL_E_INODE) == ulInode && Field(ul, WEX_CL_E_GENERATION) == ulGeneration && IsDirectory(ul) &&
            (ulAction == WEX_CL_CREATE || ulAction == WEX_CL_MODIFY)) {
            ulDirectory = ul;
            return false;
        }
        return true;
    });
    if (!Active()) {
        return;
    }
    if (ulDirectory == 0) {
        if (ulHead == 0) {
            TraceMessageInline(50, 0, eTraceLevelAlways, "inodemap does not have entry for inode %lu",
                               static_cast<unsigned long>(ulInode));
        } else {
            TraceMessageInline(51, 0, eTraceLevelAlways, "Changelog does not have a match for the vorn entry (%lu,%lu)",
                               static_cast<unsigned long>(ulInode), static_cast<unsigned long>(ulGeneration));
        }
        Inconsistent();
        return;
    }
    // Without logged children or without data blocks there is nothing to compare on one of the two
    // sides.
    if (Field(ulDirectory, WEX_CL_E_HL_OR_CHILD) == 0 || GetLe32(p + WEX_HEADER_AT_DATA_BLOCKS) == 0) {
        return;
    }
    std::vector<WexChangeLogDirRecordT> vRecords;
    uint32_t ulBadMagic = 0;
    if (!WexChangeLogDirectoryRecords(p, ptChunk->nLength, &vRecords, &ulBadMagic)) {
        TraceMessageInline(52, 0, eTraceLevelAlways, "Yrn header magic is invalid : %X", ulBadMagic);
        Inconsistent();
        return;
    }
    // The first of two directions: each record sent must have its entry in the journal. The walk
    // over the children below then checks the reverse.
    for (const WexChangeLogDirRecordT &t : vRecords) {
        if (!ValidateDirectoryEntry(ulInode, ulGeneration, t)) {
            TraceMessageInline(53, 0, eTraceLevelAlways, "VORN dir entry (%u,%u) has no match in changelog", t.ulInode,
                               t.ulGeneration);
            Inconsistent();
            return;
        }
        if (!Active()) {
            return;
        }
    }
    /* VerifyDirEntries: every child but a MODIFY was sent. */
    WalkChildren(ulDirectory, [&](uint32_t ul) {
        if (IsStream(ul)) {
            TraceMessageInline(54, 0, eTraceLevelAlways, "Streamtype is non-zero for this CL entry : %u",
                               Field(ul, WEX_CL_E_STREAM_TYPE));
            Inconsistent();
            return false;
        }
        // MODIFY is left out because changing a file leaves no record in its directory. The parent
        // is compared again so that only children of this very inode and generation are judged.
        if (Field(ul, WEX_CL_E_ACTION) != WEX_CL_MODIFY && (Field(ul, WEX_CL_E_FLAG) & WEX_CL_FLAG_MATCHED) == 0 &&
            Field(ul, WEX_CL_E_PARENT_INODE) == ulInode && Field(ul, WEX_CL_E_PARENT_GENERATION) == ulGeneration) {
            TraceMessageInline(55, 0, eTraceLevelAlways, "Unvisited CL entry (%u,%u) found, parent : (%u,%u), flag : %u",
                               Field(ul, WEX_CL_E_INODE), Field(ul, WEX_CL_E_GENERATION), ulInode, ulGeneration,
                               Field(ul, WEX_CL_E_FLAG));
            Inconsistent();
            return false;
        }
        return true;
    });
}

/* ---- vorn header file ---- */

void SaveYrnHeader(const WexChangeLogChunkT *ptChunk)
{
    if (ptChunk == nullptr || ptChunk->pbChunk == nullptr || ptChunk->nLength < WEX_STREAM_BLOCK) {
        return;
    }
    const uint8_t *p = ptChunk->pbChunk;
    uint32_t ulType = GetLe32(p + WEX_HEADER_AT_TYPE);
    // File contents are not kept: a stream or a regular file with data is cut to its header block,
    // so 4096 of 16384 bytes for one with three blocks. Directories and other types keep the whole
    // chunk.
    bool bHeaderOnly = GetLe32(p + WEX_HEADER_AT_DATA_BLOCKS) != 0 &&
                       (ulType == kHeaderTypeStream ||
                        (ulType == kHeaderTypeInode &&
                         GetLe32(p + WEX_HEADER_AT_INODE_ATTRIBUTES + WEX_INODE_AT_FILE_TYPE) == WEX_FILE_TYPE_REGULAR));
    size_t n = bHeaderOnly ? WEX_STREAM_BLOCK : ptChunk->nLength;
    size_t nDone = 0;
    while (nDone < n) {
        // Writes at an explicit position, which moves on only after the whole piece is out. A
        // failed attempt is therefore overwritten by the next chunk.
        ssize_t nWritten = pwrite(g.atFd[2].Get(), p + nDone, n - nDone, static_cast<off_t>(g.ullYrnPos + nDone));
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            TraceMessageInline(60, errno, eTraceLevelAlways, "Failed to save VORN headers");
            /* The file keeps what was whole; the next chunk goes where this one began. */
            return;
        }
        nDone += static_cast<size_t>(nWritten);
    }
    g.ullYrnPos += n;
}

/* ---- checkpoints and saving ---- */

void UpdateHeader()
{
    SetWord(WEX_CL_HDR_YRN_OFFSET, static_cast<uint32_t>(std::min<uint64_t>(g.ullYrnPos, UINT32_MAX)));
}

void CL_CheckPoint(bool bNewRecord)
{
    if (bNewRecord) {
        // Inode 0 is in any index, so this asks only for room. It must come before the addresses
        // below are computed, as the mapping may move.
        if (!ExpandChangeLog(0, WEX_CL_CP_SIZE)) {
            return;
        }
        uint32_t ulAt = Next();
        uint32_t ulCp = CurCp();
        memset(g.tLog.p + ulAt, 0, WEX_CL_CP_SIZE);
        // GetCPNode searches for this number on a restart.
        SetWord(ulAt + WEX_CL_CP_NUM, g.tTransfer.ptCheckpoint != nullptr ? g.tTransfer.ptCheckpoint->ulRestart : 0);
        // Entries of the new range begin right behind the record, which lies in the entry file
        // among the entries themselves.
        SetWord(ulAt + WEX_CL_CP_START, ulAt + WEX_CL_CP_SIZE);
        SetWord(ulAt + WEX_CL_CP_YRN_OFFSET, static_cast<uint32_t>(std::min<uint64_t>(g.ullYrnPos, UINT32_MAX)));
        // Closes the range of the previous record and links it to this one. Its offset was read
        // above, before the header's current-record word is replaced.
        SetWord(ulCp + WEX_CL_CP_END, ulAt);
        SetWord(ulCp + WEX_CL_CP_NEXT, ulAt);
        SetWord(WEX_CL_HDR_CUR_CP, ulAt);
        SetWord(WEX_CL_HDR_CUR_ENTRY, ulAt + WEX_CL_CP_SIZE);
    }
    UpdateHeader();
    // Forces the mappings and the header file to disk, so that the journal is as far along as the
    // checkpoint it belongs to.
    FlushChangeLog();
}

bool IsCheckpointRecord(const uint8_t *pbLog, size_t nLog, uint32_t ulOffset, uint32_t ulLimit)
{
    return ulOffset >= WEX_CL_FIRST_CP && ulOffset % 4 == 0 && static_cast<uint64_t>(ulOffset) + WEX_CL_CP_SIZE <= ulLimit &&
           ulLimit <= nLog && pbLog != nullptr;
}

/*
 * A restart drops what was added after the checkpoint: every index word
 * and chain offset at or beyond its start is cleared, a directory's last
 * child is found again, and the dropped bytes are zeroed.
 */
void DropAfter(uint32_t ulStart, uint32_t ulOldNext)
{
    for (uint32_t i = 0; i < IndexWords(); i++) {
        // Read directly and not through IndexHead: the next free position has already been set
        // back, so IndexHead would take a dropped offset for damage and disable the log. With
        // ulStart 5000, an index word of 5200 becomes 0 and one of 4800 stays.
        if (GetLe32(g.tIndex.p + static_cast<size_t>(i) * 4) >= ulStart) {
            SetIndexHead(i, 0);
        }
    }
    // The offsets of the checkpoint records that stay. The walk over the entries needs them to
    // step over these records, which have no entry head.
    std::set<uint32_t> setCps;
    uint32_t ulSteps = ChainBound();
    for (uint32_t ul = WEX_CL_FIRST_CP; ul != 0 && ul < ulStart && ulSteps-- > 0; ul = Word(ul + WEX_CL_CP_NEXT)) {
        setCps.insert(ul);
        // Clearing the link also ends this loop, because the loop reads it again to go on.
        if (Word(ul + WEX_CL_CP_NEXT) >= ulStart) {
            SetWord(ul + WEX_CL_CP_NEXT, 0);
        }
        if (Word(ul + WEX_CL_CP_END) >= ulStart) {
            SetWord(ul + WEX_CL_CP_END, 0);
        }
    }
    /* First every offset into the dropped part, then the last children, which walk the cut chains. */
    std::vector<uint32_t> vDirectories;
    for (uint32_t ul = WEX_CL_FIRST_ENTRY; ul < ulStart && Active();) {
        if (setCps.count(ul) != 0) {
            ul += WEX_CL_CP_SIZE;
            continue;
        }
        if (!IsEntry(ul)) {
            Disable("Changelog entry offset is invalid - disabling changelog");
            return;
        }
        for (uint32_t ulField : {WEX_CL_E_HL_OR_CHILD, WEX_CL_E_SIBLING, WEX_CL_E_STREAM, WEX_CL_E_NEXTACTION}) {
            if (Field(ul, ulField) >= ulStart) {
                SetWord(ul + ulField, 0);
            }
        }
        // Only noted here, as the sibling chain may still lead into the dropped part. With
        // children at 4800 and 5200 and ulStart 5000, the first one's sibling is cut, and the
        // second pass finds 4800 as the last child.
        if (Field(ul, WEX_CL_E_LAST_CHILD) >= ulStart) {
            vDirectories.push_back(ul);
        }
        ul += WexChangeLogEntrySize(Field(ul, WEX_CL_E_LEN));
    }
    for (uint32_t ulDirectory : vDirectories) {
        // Stays 0 if all children were dropped, which matches the first-child word already
        // cleared.
        uint32_t ulLast = 0;
        WalkChildren(ulDirectory, [&](uint32_t ulChild) {
            ulLast = ulChild;
            return true;
        });
        SetWord(ulDirectory + WEX_CL_E_LAST_CHILD, ulLast);
    }
    if (ulOldNext > ulStart && ulOldNext <= g.tLog.n) {
        memset(g.tLog.p + ulStart, 0, ulOldNext - ulStart);
    }
}

/* Finds the checkpoint record of the restart sync point and continues the journal after it. */
bool GetCPNode(uint32_t ulRestart)
{
    uint32_t ulSteps = ChainBound();
    // Read before the header is set back, since DropAfter needs the old end to know how many bytes
    // to clear.
    uint32_t ulNext = Next();
    for (uint32_t ul = WEX_CL_FIRST_CP; ul != 0 && ulSteps-- > 0;) {
        if (!IsCheckpointRecord(g.tLog.p, g.tLog.n, ul, ulNext)) {
            return false;
        }
        if (Word(ul + WEX_CL_CP_NUM) == ulRestart) {
            TraceMessageInline(70, 0, eTraceLevelNormal, "Checkpoint node (%u) located in changelog during restart",
                               ulRestart);
            uint32_t ulStart = Word(ul + WEX_CL_CP_START);
            uint32_t ulYrn = Word(ul + WEX_CL_CP_YRN_OFFSET);
            // The start is written as the position right after the record, so any other value
            // shows damage.
            if (ulStart != ul + WEX_CL_CP_SIZE) {
                return false;
            }
            // The next free position goes back before DropAfter runs, so that its checks with
            // IsEntry already treat everything behind the checkpoint as gone.
            SetWord(WEX_CL_HDR_CUR_ENTRY, ulStart);
            SetWord(WEX_CL_HDR_CUR_CP, ul);
            SetWord(WEX_CL_HDR_YRN_OFFSET, ulYrn);
            SetWord(ul + WEX_CL_CP_RESTART, 1);
            DropAfter(ulStart, ulNext);
            g.ullYrnPos = ulYrn;
            // Chunks saved after the checkpoint are cut off, so the next one continues exactly
            // where the checkpoint left the file.
            if (ftruncate(g.atFd[2].Get(), static_cast<off_t>(ulYrn)) != 0) {
                return false;
            }
            // DropAfter reports damage only by disabling the log, hence the question here.
            return Active();
        }
        ul = Word(ul + WEX_CL_CP_NEXT);
    }
    return false;
}

bool CompressFile(const std::string &strPath)
{
    char *pstrTool = PathHomeBuild("bin", "crushbox", nullptr);
    std::string strTool = pstrTool != nullptr ? pstrTool : "";
    if (pstrTool != nullptr) {
        MemFree(pstrTool);
    }
    std::string strBin = strPath + ".bin";
    std::string strLeaf = strPath.substr(strPath.rfind('/') + 1);
    TraceMessageInline(80, 0, eTraceLevelNormal, "Compressing file %s", strPath.c_str());
    // execv does not search PATH, and a relative name would depend on the current directory.
    if (strTool.empty() || strTool[0] != '/') {
        return false;
    }
    // Built before the fork, so the child has only to set its umask and start the tool. The
    // arguments are the source, the container to write and the file's bare name.
    const char *apArgs[] = {strTool.c_str(), "-c", strPath.c_str(), strBin.c_str(), strLeaf.c_str(), "-d", nullptr};
    fflush(nullptr);
    pid_t tPid = fork();
    if (tPid == 0) {
        /* The containers hold what the log held: no wider access than the log files. */
        umask(077);
        execv(apArgs[0], const_cast<char *const *>(apArgs));
        // _exit leaves out the parent's exit handlers and buffered output, which the child has
        // inherited.
        _exit(127);
    }
    if (tPid < 0) {
        TraceMessageInline(81, errno, eTraceLevelAlways, "Failed to start %s", strTool.c_str());
        return false;
    }
    // The tool runs on while the caller continues; WexChangeLogReapChildren or
    // WexChangeLogWaitChildren collects it.
    g.vChildren.push_back(tPid);
    return true;
}

void DeleteFiles()
{
    for (const std::string &strPath : g.astrPaths) {
        if (!strPath.empty()) {
            unlink(strPath.c_str());
        }
    }
}

/* Copies the rest of one descriptor into the new file of a durable replace. */
BooleanT CopyIntoReplacement(int iOut, void *pCookie)
{
    int iIn = *static_cast<int *>(pCookie);
    // CopyDatabaseFile does not test its open; a failed one arrives here as a negative descriptor
    // and fails the copy.
    if (iIn < 0) {
        return FALSE;
    }
    char ac[65536];
    for (;;) {
        ssize_t n = read(iIn, ac, sizeof ac);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0 ? TRUE : FALSE;
        }
        // A short write counts as failure, so a partial copy is not reported as complete.
        if (write(iOut, ac, static_cast<size_t>(n)) != n) {
            return FALSE;
        }
    }
}

void CopyDatabaseFile(const char *pstrPath)
{
    // Only a baseline keeps this copy; it has the directory but no journal.
    if (g.lState != WEX_CL_STATE_BASELINE || pstrPath == nullptr) {
        return;
    }
    kt::UniqueFd tIn(open(pstrPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string strTo = g.strHulmDir + "/" + kDbFileName;
    int iIn = tIn.Get();
    FileReplaceT tReplace{};
    tReplace.lMode = 0600;
    tReplace.pfnWrite = CopyIntoReplacement;
    tReplace.pCookie = &iIn;
    if (!FileReplace(strTo.c_str(), &tReplace)) {
        TraceMessageInline(90, errno, eTraceLevelAlways, "Failed to copy %s to %s", pstrPath, strTo.c_str());
    }
}

void FailStop()
{
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", WEX_CL_FAIL_LOG_TEXT);
    TraceMessageInline(99, 0, eTraceLevelAlways, "%s", WEX_CL_FAIL_LOG_TEXT);
    // Brings the journal to disk before the process ends. The files are neither closed through
    // SaveChangeLog nor deleted.
    FlushChangeLog();
    /* The framework's cleanup (status to the process manager, cleanup routines), then out at once. */
    ProcRelease(WEX_CL_FAIL_EXIT_CODE);
    // _exit does not flush stdio buffers, so what is still in them is written here.
    fflush(nullptr);
    _exit(static_cast<int>(WEX_CL_FAIL_EXIT_CODE));
}

} // namespace

/* ---- the readers of outside bytes ---- */

bool WexChangeLogReadEntry(const uint8_t *pbLog, size_t nLog, uint32_t ulOffset, uint32_t ulLimit,
                           WexChangeLogEntryT *pt)
{
    if (ulLimit > nLog || ulOffset < WEX_CL_FIRST_ENTRY || ulOffset % 4 != 0 || ulOffset >= ulLimit) {
        return false;
    }
    // The reader is given the limit as its end and not the file size, so an entry can't reach into
    // the free part of the file.
    kt::KtReader tIn(pbLog, ulLimit);
    if (!tIn.Seek(ulOffset)) {
        return false;
    }
    // Filled before the length and name are checked, so on false the caller's head may already be
    // overwritten.
    for (uint32_t &ul : pt->aulHead) {
        if (!tIn.Le32(&ul)) {
            return false;
        }
    }
    uint32_t ulLen = pt->aulHead[WEX_CL_E_LEN / 4];
    if (ulLen < 1 || ulLen > WEX_CL_MAX_NAME ||
        static_cast<uint64_t>(ulOffset) + WexChangeLogEntrySize(ulLen) > ulLimit) {
        return false;
    }
    const uint8_t *pName = tIn.Take(ulLen);
    // The only zero byte must be the last one: with length 4, "abc" and a zero passes, but a zero
    // after "a" is refused. The stored length and the name's real length therefore agree.
    if (pName == nullptr || pName[ulLen - 1] != 0 || memchr(pName, 0, ulLen) != pName + ulLen - 1) {
        return false;
    }
    pt->ulOffset = ulOffset;
    pt->strName.assign(reinterpret_cast<const char *>(pName), ulLen - 1);
    return true;
}

bool WexChangeLogCheckImage(const uint8_t *pbLog, size_t nLog, const uint8_t *pbIndex, size_t nIndex,
                            std::string *pstrWhy)
{
    auto Fail = [&](const char *pstr) {
        if (pstrWhy != nullptr) {
            *pstrWhy = pstr;
        }
        return false;
    };
    kt::KtReader tIn(pbLog, nLog);
    uint32_t ulMagic = 0, ulVersion = 0, ulNext = 0, ulCurCp = 0, ulYrn = 0;
    if (!tIn.Le32(&ulMagic) || !tIn.Le32(&ulVersion) || !tIn.Le32(&ulNext) || !tIn.Le32(&ulCurCp) || !tIn.Le32(&ulYrn)) {
        return Fail("the header is cut short");
    }
    if (ulMagic != WEX_CL_MAGIC || ulVersion != WEX_CL_VERSION) {
        return Fail("Changelog header incorrect");
    }
    // Leaves room for the header and first checkpoint record, and keeps every offset within 32
    // bits. An empty index is refused too.
    if (ulNext < WEX_CL_FIRST_ENTRY || ulNext > nLog || ulNext % 4 != 0 || nIndex % 4 != 0 || nIndex == 0 ||
        nIndex >= WEX_CL_INDEX_LIMIT || nLog > UINT32_MAX) {
        return Fail("the next free position or a file size is impossible");
    }
    /* The checkpoint chain: records inside the written part, in ascending order. */
    std::set<uint32_t> setCps;
    bool bCurFound = false;
    // Each record must lie behind the one before it, so the loop ends even when a damaged link
    // points back.
    for (uint32_t ul = WEX_CL_FIRST_CP; ul != 0;) {
        if (ul % 4 != 0 || static_cast<uint64_t>(ul) + WEX_CL_CP_SIZE > ulNext || (!setCps.empty() && ul <= *setCps.rbegin())) {
            return Fail("a checkpoint record lies outside the log");
        }
        setCps.insert(ul);
        bCurFound = bCurFound || ul == ulCurCp;
        uint32_t ulStart = 0;
        // The second read replaces ul by the next record's offset. From here on the current record
        // is the last element of setCps, which is why the check of its start uses that.
        if (!tIn.PeekAt(ul + WEX_CL_CP_START, &ulStart, 4) || !tIn.PeekAt(ul + WEX_CL_CP_NEXT, &ul, 4)) {
            return Fail("a checkpoint record is cut short");
        }
        // PeekAt copies raw bytes into the word; decoding them makes the value independent of the
        // machine's byte order.
        ulStart = kt::GetLe32(&ulStart);
        ul = kt::GetLe32(&ul);
        if (ulStart != *setCps.rbegin() + WEX_CL_CP_SIZE) {
            return Fail("a checkpoint record's start is not right after it");
        }
    }
    // New checkpoints and SetNextCPEntry write through the current record, so it has to be one
    // that was checked.
    if (!bCurFound) {
        return Fail("the current checkpoint record is not on the chain");
    }
    /* Every entry between the checkpoint records, then every offset they hold. */
    std::set<uint32_t> setEntries;
    std::vector<WexChangeLogEntryT> vEntries;
    for (uint32_t ul = WEX_CL_FIRST_ENTRY; ul < ulNext;) {
        if (setCps.count(ul) != 0) {
            ul += WEX_CL_CP_SIZE;
            continue;
        }
        WexChangeLogEntryT t;
        if (!WexChangeLogReadEntry(pbLog, nLog, ul, ulNext, &t)) {
            return Fail("an entry is damaged");
        }
        uint32_t ulEnd = ul + WexChangeLogEntrySize(t.aulHead[WEX_CL_E_LEN / 4]);
        auto itCp = setCps.upper_bound(ul);
        // The next checkpoint record must begin at or after the entry's end. For an entry from
        // 1000 to 1080, a record at 1040 is refused and one at 1080 is fine.
        if (itCp != setCps.end() && *itCp < ulEnd) {
            return Fail("an entry overlaps a checkpoint record");
        }
        setEntries.insert(ul);
        vEntries.push_back(t);
        ul = ulEnd;
    }
    // A second pass, because links may point forward to entries that the first pass had not
    // reached yet.
    for (const WexChangeLogEntryT &t : vEntries) {
        for (uint32_t ulField : {WEX_CL_E_HL_OR_CHILD, WEX_CL_E_SIBLING, WEX_CL_E_STREAM, WEX_CL_E_NEXTACTION,
                                 WEX_CL_E_LAST_CHILD}) {
            uint32_t ul = t.aulHead[ulField / 4];
            if (ul != 0 && setEntries.count(ul) == 0) {
                return Fail("an entry points outside the journal");
            }
        }
    }
    kt::KtReader tIndex(pbIndex, nIndex);
    uint32_t ul = 0;
    // A zero word means the inode has no entry; any other value must be the exact start of one.
    while (tIndex.Le32(&ul)) {
        if (ul != 0 && setEntries.count(ul) == 0) {
            return Fail("the index points outside the journal");
        }
    }
    return true;
}

bool WexChangeLogDirectoryRecords(const uint8_t *pbChunk, size_t nLength, std::vector<WexChangeLogDirRecordT> *pv,
                                  uint32_t *pulBadMagic)
{
    kt::KtReader tChunk(pbChunk, nLength);
    uint32_t ulBlocks = 0;
    // A chunk too short to hold the block count has no records and is no error.
    if (!tChunk.Seek(WEX_HEADER_AT_DATA_BLOCKS) || !tChunk.Le32(&ulBlocks)) {
        return true;
    }
    for (uint32_t ulBlock = 0; ulBlock < ulBlocks; ulBlock++) {
        // Block 0 follows the header block. A chunk shorter than its count announces ends the loop
        // quietly at the first block that does not fit.
        size_t nBlockAt = static_cast<size_t>(ulBlock + 1) * WEX_STREAM_BLOCK;
        if (nBlockAt + WEX_STREAM_BLOCK > nLength) {
            break;
        }
        // Also true for the last block really present: with three announced and 12288 bytes given,
        // the block at 8192 is the last, as the next would end at 16384.
        bool bLast = ulBlock + 1 == ulBlocks || nBlockAt + 2 * WEX_STREAM_BLOCK > nLength;
        std::vector<WexDirectoryEntryT> vEntries;
        WexDirectoryDecodeT tDecode;
        WexStreamResultE eResult = WexDirectoryBlockDecode(pbChunk + nBlockAt, WEX_STREAM_BLOCK, &vEntries, nullptr,
                                                           &tDecode);
        for (const WexDirectoryEntryT &tEntry : vEntries) {
            if (tEntry.eNameFault != eWexDirentNamesOk) {
                *pulBadMagic = tEntry.ulMagic;
                return false;
            }
            WexChangeLogDirRecordT t{tEntry.ulInode, tEntry.ulGeneration, tEntry.ulAction, tEntry.strName};
            // Cuts the name at its first zero byte, so its length can be compared with the length
            // stored in a journal entry.
            t.strName.resize(strnlen(t.strName.c_str(), t.strName.size()));
            pv->push_back(std::move(t));
        }
        /* A bad magic fails the last block only; an entry of another type ends its block. */
        if (eResult == eWexStreamBadMagic && !bLast) {
            continue;
        }
        if (eResult != eWexStreamOk && eResult != eWexStreamBadEntryType) {
            *pulBadMagic = tDecode.tRefused.ulMagic;
            return false;
        }
    }
    return true;
}

/* ---- the entry points ---- */

namespace
{

/*
 * What numbering and hybrid matching report: a new entity unless
 * hard-linked, a hard-linked file's index, a deleted record unless
 * hard-linked (its kind from the record).
 */
constexpr long kSinkNew = WEX_CL_OPER_ADD | WEX_CL_FLAG_SKIP_LINKED;
constexpr long kSinkDelete = WEX_CL_OPER_ADD | WEX_CL_FLAG_SKIP_LINKED | WEX_CL_FLAG_KIND_FROM_HISTORY;
// The adding operation with the skip flag makes 4097; taking the kind from the history adds 16384
// and makes 20481. Both are odd, which is how the entry points recognise an addition.
static_assert(kSinkNew == 4097 && kSinkDelete == 20481, "the change log's operation words");

void SinkCreated(const WexInodeRecordS *ptInode)
{
    WexChangeLogAddRecords(kSinkNew, nullptr, ptInode, WEX_CL_KIND_FILE, WEX_CL_CREATE);
}

// This report brings the raw record image and takes the route that decodes it; the other two have
// decoded records and call WexChangeLogAddRecords.
void SinkLinked(const void *ptHistoryImage) { ADD_CHANGELOG(WEX_CL_OPER_LINK, ptHistoryImage, nullptr, 0, 0); }

void SinkDeleted(const WexHistoryInodeRecordV4S *ptHistory)
{
    WexChangeLogAddRecords(kSinkDelete, ptHistory, nullptr, WEX_CL_KIND_FROM_RECORD, WEX_CL_DELETE);
}

const WexChangeSinkT kChangeLogSink = {SinkCreated, SinkLinked, SinkDeleted};

} // namespace

WexChangeLogTransferT WexChangeLogTransfer(WexBackupContextO o)
{
    // A view, not a copy: the pointers lead into o. Without a request bHaveSyncPoint stays FALSE,
    // and InitializeChangeLog then starts a new log even for a restart.
    WexChangeLogTransferT t{};
    t.lType = o->lType;
    t.eSystemSettings = o->eSystemSettings;
    t.lHulmId = o->lHulmId;
    t.lSnapId = o->lSnapId;
    t.bRestart = o->bRestart;
    const WexContextS *ptWex = o->oWexContext;
    if (ptWex != nullptr && ptWex->oRequest != nullptr) {
        t.bHaveSyncPoint = TRUE;
        t.ulRestartSyncPoint = static_cast<uint32_t>(ptWex->oRequest->lRestartSyncPoint);
    }
    t.ptScan = &o->tScan;
    t.ptRecords = &o->tRecords;
    t.ptSupportFiles = &o->tSupportFiles;
    t.ptCheckpoint = &o->tCheckpoint;
    t.pptChangeSink = &o->ptChangeSink;
    return t;
}

// Returns TRUE on every path: a log that can't be set up is disabled and does not fail the
// transfer. The resulting state is read with GetChangeLogState.
BooleanT InitializeChangeLog(const WexChangeLogTransferT *ptTransfer, BooleanT bReload)
{
    (void)bReload;
    /* The transfer's numbering reports to the log from now on; each report is dropped while the log is off. */
    if (ptTransfer != nullptr && ptTransfer->pptChangeSink != nullptr) {
        *ptTransfer->pptChangeSink = &kChangeLogSink;
    }
    // Once the log is off the configuration is not read again until WexChangeLogReset puts the
    // state back to NEW.
    if (g.lState == WEX_CL_STATE_OFF) {
        return TRUE;
    }
    BooleanT bEnable = FALSE, bFail = FALSE, bFix = FALSE;
    CfgGetBoolean(&bEnable, "ketterow.cfg", "Wex", "EnableChangeLog", FALSE);
    CfgGetBoolean(&bFail, "ketterow.cfg", "Wex", "FailChangeLog", FALSE);
    CfgGetBoolean(&bFix, "ketterow.cfg", "Wex", "FixMetaData", FALSE);
    TraceMessageInline(100, 0, eTraceLevelNormal, "EnableChangeLog : %d, FailChangeLog : %d, FixMetadata : %d",
                       static_cast<int>(bEnable), static_cast<int>(bFail), static_cast<int>(bFix));
    WexChangeLogReset();
    /*
     * A check or a tree compare changes nothing and names the snapshot it
     * reads: it keeps no log (one would take the name of that snapshot's own).
     */
    if (!bEnable || ptTransfer == nullptr || ptTransfer->eSystemSettings != 0 ||
        ptTransfer->lType == WEX_TRANSFER_CHECKER || ptTransfer->lType == WEX_TRANSFER_COMPARE) {
        g.lState = WEX_CL_STATE_OFF;
        return TRUE;
    }
    g.tTransfer = *ptTransfer;
    g.bHaveContext = true;
    g.lState = ptTransfer->lType == WEX_TRANSFER_BASELINE ? WEX_CL_STATE_BASELINE
               : bFail && !bFix                        ? WEX_CL_STATE_FAIL
                                                       : WEX_CL_STATE_ACTIVE;
    // The cast makes a negative number print as its unsigned value, -1 as 4294967295, so no second
    // minus sign gets into a file name.
    g.strSnapId = std::to_string(static_cast<uint32_t>(ptTransfer->lSnapId));
    g.strHulmId = std::to_string(static_cast<uint32_t>(ptTransfer->lHulmId));
    g.strLogs = LogsDirectory();
    g.strHulmDir = g.strLogs + "/" + g.strHulmId;
    if (g.strLogs.empty() || !MakeDirectories(g.strHulmDir)) {
        Disable("Unable to create the changelog directory - disabling changelog");
        return TRUE;
    }
    // A baseline needs only the directory, for the copy of the database file.
    if (g.lState == WEX_CL_STATE_BASELINE) {
        return TRUE;
    }
    size_t nIndex = WEX_CL_DEFAULT_INDEX_SIZE, nLog = WEX_CL_DEFAULT_LOG_SIZE;
    uint32_t ulRestart = ptTransfer->ulRestartSyncPoint;
    bool bRestart = ptTransfer->bRestart && ptTransfer->bHaveSyncPoint;
    if (!bRestart) {
        std::string strDate = Today();
        for (int i = 0; i < 3; i++) {
            g.astrPaths[i] = g.strHulmDir + "/" + kKinds[i] + "-" + g.strSnapId + "-" + strDate;
        }
        uint32_t ulNextInode = ptTransfer->ptScan != nullptr ? ptTransfer->ptScan->ulInode : 0;
        // Above the threshold both files are sized by the next inode number to avoid repeated
        // doubling: 3,000,000 gives 12,000,000 bytes of index and 300,000,000 of entries.
        if (ulNextInode > WEX_CL_BIG_HISTORY) {
            nIndex = 4ULL * ulNextInode;
            nLog = 100ULL * ulNextInode;
        }
    } else {
        struct stat tLog, tIndex;
        if (!LocateChangeLogFiles() || stat(g.astrPaths[0].c_str(), &tLog) != 0 ||
            stat(g.astrPaths[1].c_str(), &tIndex) != 0) {
            g.lState = WEX_CL_STATE_DISABLED;
            return TRUE;
        }
        // A restart takes the sizes the files have now, including earlier growth, so every stored
        // offset lies inside the mapping.
        nLog = static_cast<size_t>(tLog.st_size);
        nIndex = static_cast<size_t>(tIndex.st_size);
    }
    if (nIndex >= WEX_CL_INDEX_LIMIT || nLog > UINT32_MAX || nLog < WEX_CL_FIRST_ENTRY + WEX_CL_ROOM ||
        nIndex % 4 != 0 || nIndex == 0) {
        Disable("Changelog sizes are not allowed - disabling changelog");
        return TRUE;
    }
    if (!OpenChangeLogFiles(!bRestart)) {
        g.lState = WEX_CL_STATE_DISABLED;
        return TRUE;
    }
    if (!MapChangeLogFiles(nIndex, nLog)) {
        CloseFiles();
        Disable("Memory Mapping of Changelog files failed - disabling changelog");
        return TRUE;
    }
    // The files were emptied and reserved, so all other words are 0. What is written is the header
    // and the first checkpoint record, whose entries start right at the first position.
    if (!bRestart) {
        SetWord(WEX_CL_HDR_MAGIC, WEX_CL_MAGIC);
        SetWord(WEX_CL_HDR_VERSION, WEX_CL_VERSION);
        SetWord(WEX_CL_HDR_CUR_ENTRY, WEX_CL_FIRST_ENTRY);
        SetWord(WEX_CL_HDR_CUR_CP, WEX_CL_FIRST_CP);
        SetWord(WEX_CL_HDR_YRN_OFFSET, 0);
        SetWord(WEX_CL_FIRST_CP + WEX_CL_CP_NUM, WEX_CL_FIRST_CP_NUM);
        SetWord(WEX_CL_FIRST_CP + WEX_CL_CP_START, WEX_CL_FIRST_ENTRY);
        FlushChangeLog();
        return TRUE;
    }
    std::string strWhy;
    // Checked before any offset is followed; GetCPNode and DropAfter then write through links that
    // this check has accepted.
    if (!WexChangeLogCheckImage(g.tLog.p, g.tLog.n, g.tIndex.p, g.tIndex.n, &strWhy)) {
        TraceMessageInline(101, 0, eTraceLevelAlways, "Changelog header incorrect - disabling changelog (%s)",
                           strWhy.c_str());
        CloseFiles();
        Disable("Memory Mapping of Changelog files failed - disabling changelog");
        return TRUE;
    }
    if (!GetCPNode(ulRestart)) {
        Disable("Cannot locate Checkpoint node in changelog - disabling changelog");
        return TRUE;
    }
    FlushChangeLog();
    return TRUE;
}

BooleanT FlushChangeLog()
{
    // Stops at the first failure, so a later part may be left unsynchronised. Parts that are not
    // open count as done.
    bool bOk = g.tLog.Sync() && g.tIndex.Sync() && (!g.atFd[2] || fdatasync(g.atFd[2].Get()) == 0);
    if (!bOk) {
        TraceMessageInline(110, errno, eTraceLevelAlways, "Failed to synchronise the changelog");
    }
    return bOk ? TRUE : FALSE;
}

long GetChangeLogState() { return g.lState; }

void SetNextCPEntry()
{
    if (Active()) {
        // Closes the current checkpoint's range at the present position without starting a new
        // record.
        SetWord(CurCp() + WEX_CL_CP_END, Next());
    }
}

BooleanT SaveChangeLog(BooleanT bComp)
{
    WexChangeLogReapChildren();
    // Only an active or a disabled log has files to settle. In the other states, a second call
    // after SAVED included, nothing happens.
    if (g.lState != WEX_CL_STATE_DISABLED && !Active()) {
        return TRUE;
    }
    TraceMessageInline(120, 0, eTraceLevelNormal, "Saving Changelog %u, Index %u, State %ld",
                       static_cast<unsigned>(g.tLog.n), static_cast<unsigned>(g.tIndex.n), g.lState);
    if (Active()) {
        UpdateHeader();
        FlushChangeLog();
    }
    // The descriptors and mappings are given up before the files are deleted or handed to the
    // compress tool, so nothing here can change them any more.
    CloseFiles();
    if (g.lState == WEX_CL_STATE_DISABLED) {
        // A disabled log is incomplete, so its files are removed. The state stays DISABLED.
        DeleteFiles();
        return TRUE;
    }
    if (bComp) {
        for (const std::string &strPath : g.astrPaths) {
            CompressFile(strPath);
        }
    }
    /* Closed either way: a later call (an abort, then the end of the transfer) finds nothing to do. */
    g.lState = WEX_CL_STATE_SAVED;
    return TRUE;
}

long WexChangeLogReapChildren()
{
    // waitpid with WNOHANG gives 0 only for a child still running. An ended one and one that can't
    // be waited for are both taken off the list; the result is the number still running.
    std::erase_if(g.vChildren, [](pid_t t) { return waitpid(t, nullptr, WNOHANG) != 0; });
    return static_cast<long>(g.vChildren.size());
}

void WexChangeLogWaitChildren()
{
    for (pid_t t : g.vChildren) {
        while (waitpid(t, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    g.vChildren.clear();
}

void WexChangeLogReset()
{
    // A Mapping has no destructor, so it must be unmapped before the assignment below overwrites
    // its address.
    CloseFiles();
    // The process ids are carried over the reset; without them the ended tools could not be
    // collected.
    std::vector<pid_t> vChildren = std::move(g.vChildren);
    g = ChangeLogS{};
    g.vChildren = std::move(vChildren);
}

std::string WexChangeLogPath(int iKind) { return iKind >= 0 && iKind < 3 ? g.astrPaths[iKind] : std::string(); }

// The meaning of ptHist depends on the operation: a backup context, a path, a chunk or a history
// record image. The result is TRUE in every case, so a caller learns of trouble only from the
// state.
BooleanT ADD_CHANGELOG(long oper, const void *ptHist, const void *ptInode, long type, long action)
{
    if (oper == WEX_CL_OPER_INIT) {
        /* The context is read here only for the transfer view; the log keeps nothing else of it. */
        auto *oContext = static_cast<WexBackupContextO>(const_cast<void *>(ptHist));
        WexChangeLogTransferT tTransfer{};
        if (oContext != nullptr) {
            tTransfer = WexChangeLogTransfer(oContext);
        }
        InitializeChangeLog(oContext != nullptr ? &tTransfer : nullptr, type != 0 ? TRUE : FALSE);
        return TRUE;
    }
    // Initialising, saving and the database file are handled before the test for an active log: a
    // disabled log must still be cleaned up, and the database file belongs to a baseline.
    if (oper == WEX_CL_OPER_SAVE) {
        SaveChangeLog(type != 0 ? TRUE : FALSE);
        return TRUE;
    }
    if (oper == WEX_CL_OPER_DB_FILE) {
        CopyDatabaseFile(static_cast<const char *>(ptHist));
        return TRUE;
    }
    if (!Active()) {
        return TRUE;
    }
    bool bNeedsContext = oper == WEX_CL_OPER_VALIDATE || oper == WEX_CL_OPER_SAVE_HEADER ||
                         oper == WEX_CL_OPER_CHECKPOINT || oper == WEX_CL_OPER_MODIFIED_DIRS;
    if (bNeedsContext && !g.bHaveContext) {
        Disable("Changelog has no backup context - disabling changelog");
        return TRUE;
    }
    // The move bit is asked for before the add bit, so an operation word holding both is handled
    // as a move. Both records must decode; otherwise nothing is added.
    if ((oper & WEX_CL_OPER_MOVE) != 0) {
        WexHistoryInodeRecordV4S tHist;
        WexInodeRecordS tInode;
        if (DecodeHistory(ptHist, &tHist) && DecodeInode(ptInode, &tInode)) {
            DetectMove(tHist, tInode);
        }
    } else if ((oper & 1) != 0) {
        AddInodeToChangeLog(oper, ptHist, ptInode, type, action);
    } else if (oper == WEX_CL_OPER_VALIDATE) {
        ValidateYrnHeader(static_cast<const WexChangeLogChunkT *>(ptHist));
    } else if (oper == WEX_CL_OPER_SAVE_HEADER) {
        SaveYrnHeader(static_cast<const WexChangeLogChunkT *>(ptHist));
    } else if (oper == WEX_CL_OPER_CHECKPOINT) {
        CL_CheckPoint(true);
    } else if (oper == WEX_CL_OPER_LINK) {
        WexHistoryInodeRecordV4S t;
        // Streams are left out: the set is asked about files, and a stream is reported separately.
        if (DecodeHistory(ptHist, &t) && t.lStreamType == 0) {
            g.setLinks.insert(t.ullFileIndex);
        }
    } else if (oper == WEX_CL_OPER_CLOSE_RANGE) {
        SetNextCPEntry();
    } else if (oper == WEX_CL_OPER_MODIFIED_DIRS) {
        AddModifiedDirsToChangeLog();
    }
    return TRUE;
}

// The same operations as in ADD_CHANGELOG for callers that hold decoded records, limited to moves,
// links and additions. Any other operation word is ignored.
BooleanT WexChangeLogAddRecords(long oper, const WexHistoryInodeRecordV4S *ptHist, const WexInodeRecordS *ptInode,
                                long type, long action)
{
    if (!Active()) {
        return TRUE;
    }
    if ((oper & WEX_CL_OPER_MOVE) != 0) {
        if (ptHist != nullptr && ptInode != nullptr) {
            DetectMove(*ptHist, *ptInode);
        }
    } else if (oper == WEX_CL_OPER_LINK) {
        if (ptHist != nullptr && ptHist->lStreamType == 0) {
            g.setLinks.insert(ptHist->ullFileIndex);
        }
    } else if ((oper & 1) != 0) {
        AddRecords(oper, ptHist, ptInode, type, action);
    }
    return TRUE;
}

// With the log not active this returns before the inode records are touched.
void WexBackupChangeLogModifiedDirs() { ADD_CHANGELOG(WEX_CL_OPER_MODIFIED_DIRS, nullptr, nullptr, 0, 0); }
