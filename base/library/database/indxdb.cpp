/*
 * indxdb.cpp - databases, tables and table versions of the index database,
 * and the library-wide error code.
 *
 * Owns the INDX_DATABASE, INDX_TABLE and INDX_FIELD classes, the database
 * home and directory layout, the exclusive lock a process holds on an open
 * database, loading and creating tables (the table's description in its
 * index file's user area), closing them, and the version files.  The
 * field-list parser and the check of a loaded description are
 * indxdesc.cpp's; records live in record.cpp, the indexes in the B-tree
 * and cursor modules.
 *
 * A table's description comes from a file, so it is checked before use:
 * its class, its fields against the layout of its class and its index
 * anchors against the block file.  A table whose files exist but whose
 * description does not pass is an error of the open; nothing is written to
 * its files.  Tables are never created over existing index files.
 */
#include "indxdb.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "blck.h"
#include "blck_journal.h"
#include "cfg.h"
#include "dirscan.h"
#include "indx.h"
#include "indxdbinternal.h"
#include "log.h"
#include "mem.h"
#include "objserial.h"
#include "objwrap.h"
#include "path.h"
#include "stnz.h"
#include "stnzfile.h"
#include "strbase.h"
#include "trace.h"

// Opens a database directory, loads or creates the tables in it and carries their changes to disk.
// IndxOpenDatabase takes the lock first, then rolls back journals and loads each wanted index file
// through IndxLoadTable into the database's table list; IndxOpenTableInternal later serves tables
// from that list, loads a file passed over earlier or creates a new table. IndxUpdateTable is the
// single place here that stores a table's description and releases its changed blocks. Open tables
// hold a counted reference to their database, so they must be closed before the database object
// can go away.
KT_TRACE_MODULE("INDXDB  ")

namespace {

// One code shared by all databases and tables of the process. Several entry points reset it on
// entry, so it has to be read right after the call that failed. Some refusals, such as a null
// output pointer in IndxOpenDatabase, return FALSE and leave it at INDX_ERROR_NONE.
long glIndxError = INDX_ERROR_NONE;

ObjTemplateT gtDatabaseTemplate = nullptr;
ObjTemplateT gtTableTemplate = nullptr;
ObjTemplateT gtFieldTemplate = nullptr;

/* The lock descriptor of every open database. */
std::unordered_map<const void *, int> &DatabaseLocks()
{
    // The map is allocated once and never deleted, so it still exists if a database object is
    // destroyed while the program is exiting.
    static auto *pmLocks = new std::unordered_map<const void *, int>();
    return *pmLocks;
}

// The order must match appstrDirs in IndxOpenDatabase, which pairs entry i with the member that
// receives its path.
const char *const kDirectories[4] = {"Indexes", "Records", "Files", "Attributes"};
constexpr const char *kLockFile = ".lock";
constexpr const char *kVersionTitle = "Versioning";
constexpr const char *kVersionKey = "Version";


std::string Join(const char *pstrDir, const char *pstrName)
{
    return std::string(pstrDir) + "/" + pstrName;
}

// Closing the descriptor is what gives up the lock. The entry is erased with it, so a second call
// for the same object, as when the destructor follows IndxCloseDatabase, finds nothing and cannot
// close a descriptor number that has since been reused.
void ReleaseLock(const void *oDatabase)
{
    auto &mLocks = DatabaseLocks();
    auto it = mLocks.find(oDatabase);
    if (it != mLocks.end()) {
        close(it->second);
        mLocks.erase(it);
    }
}

void DatabaseDestructor(void *oObject)
{
    ReleaseLock(oObject);
}

// Runs when the last reference goes. The descriptor is still open here only if the table was never
// closed, because CloseTableFiles sets tFile to -1 after closing it.
void TableDestructor(void *oObject)
{
    auto *oTable = static_cast<IndxTableO>(oObject);
    IndxDropReadAhead(oTable);
    IndxDropObserver(oTable);
    if (oTable->tFile >= 0) {
        close(oTable->tFile);
        oTable->tFile = -1;
    }
}

// Each template is made once and kept for the life of the process. One that could not be made
// stays null and is tried again at the next call, so every function that creates or reconstructs
// objects calls this first.
bool MakeTemplates()
{
    if (gtDatabaseTemplate == nullptr) {
        ObjTemplateCreate(&gtDatabaseTemplate, IndxDatabaseS, INDX_DATABASE_MAGIC, INDX_DATABASE_DESCRIPTOR,
                          DatabaseDestructor);
    }
    if (gtTableTemplate == nullptr) {
        ObjTemplateCreate(&gtTableTemplate, IndxTableS, INDX_TABLE_MAGIC, INDX_TABLE_DESCRIPTOR, TableDestructor);
    }
    if (gtFieldTemplate == nullptr) {
        ObjTemplateCreate(&gtFieldTemplate, IndxFieldS, INDX_FIELD_MAGIC, INDX_FIELD_DESCRIPTOR, nullptr);
    }
    return gtDatabaseTemplate != nullptr && gtTableTemplate != nullptr && gtFieldTemplate != nullptr &&
           DbFormatInitializeTemplates();
}

template <typename T> T *NewObject(ObjTemplateT tTemplate)
{
    return static_cast<T *>(ObjTemplateNewInstanceFromPool(tTemplate, MemGetDefaultPoolId()));
}

/* Makes a directory (0700) unless it exists. */
void MakeDirectory(const std::string &strPath)
{
    // EEXIST is accepted whatever the existing thing is, be it a plain file or a link, and other
    // failures are only traced. Callers therefore test the path with IsDirectory or
    // IsRealDirectory afterwards. mkdir makes one level only, so the parent must already exist.
    if (mkdir(strPath.c_str(), 0700) != 0 && errno != EEXIST) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to create directory '%s': %s", strPath.c_str(),
                           strerror(errno));
    }
}

/* A real directory, not a link to one. */
bool IsRealDirectory(const std::string &strPath)
{
    struct stat tStat;
    return lstat(strPath.c_str(), &tStat) == 0 && S_ISDIR(tStat.st_mode);
}

// Follows links, unlike IsRealDirectory. The database home is tested with this one and may be a
// link; the database directory and its four subdirectories may not.
bool IsDirectory(const std::string &strPath)
{
    struct stat tStat;
    return stat(strPath.c_str(), &tStat) == 0 && S_ISDIR(tStat.st_mode);
}

// lstat looks at the name itself, so a link counts as present even when its target is missing.
bool FileIsThere(const std::string &strPath)
{
    struct stat tStat;
    return lstat(strPath.c_str(), &tStat) == 0;
}

/* Creates an empty file with mode 0600 unless something of that name exists. */
bool CreateFileIfAbsent(const std::string &strPath, bool *pbCreated)
{
    *pbCreated = false;
    // O_EXCL makes the test and the creation one step and fails on any existing name, a link
    // included. That case returns true with *pbCreated false, which lets a caller that fails later
    // unlink only a file it made itself.
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd >= 0) {
        close(iFd);
        *pbCreated = true;
        return true;
    }
    return errno == EEXIST;
}

/*
 * The version file is read and rewritten under the lock of its companion
 * "<file>.lck": it is made here first, 0600 and never through a link, so
 * that the stanza file layer only ever opens a private regular file.  A
 * version file that is not a regular file (a link) is refused.
 */
bool PrepareVersionFile(const std::string &strPath, bool bMustExist)
{
    struct stat tStat;
    // When the name exists it must be a regular file; when lstat fails, bMustExist alone decides.
    // A link is refused in either mode because lstat reports the link and not its target.
    if (lstat(strPath.c_str(), &tStat) == 0 ? !S_ISREG(tStat.st_mode) : bMustExist) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Version file '%s' is not a regular file", strPath.c_str());
        return false;
    }
    std::string strLock = strPath + ".lck";
    // Without O_EXCL an existing lock file is simply opened again, while O_NOFOLLOW makes the open
    // fail on a link.
    int iFd = open(strLock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0) {
        TraceMessageInline(3, errno, eTraceLevelAlways, "Failed to open lock file '%s': %s", strLock.c_str(),
                           strerror(errno));
        return false;
    }
    // The checks go through the open descriptor, so they concern the very file that was opened
    // even if the name changes meanwhile. The mask 07777 includes the set-id and sticky bits: a
    // mode of 0644 or 04600 is brought back to 0600, and only a failing fchmod refuses the file.
    bool bOk = fstat(iFd, &tStat) == 0 && S_ISREG(tStat.st_mode) &&
               ((tStat.st_mode & 07777) == 0600 || fchmod(iFd, 0600) == 0);
    close(iFd);
    if (!bOk) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Lock file '%s' is not a private regular file", strLock.c_str());
    }
    return bOk;
}

/*
 * What an index file holds: nothing (absent), no table yet (empty, or a
 * control block with no blocks and an empty user area: a creation that
 * never finished), or a table.
 */
enum IndexFileE { eIndexAbsent, eIndexIncomplete, eIndexPresent };

// Doubt is resolved towards eIndexPresent: an unexpected lstat error, a file that cannot be opened
// or a short read all count as a table. IndxOpenTableInternal creates a table only for the other
// two answers, so an unreadable file leads to a failed load and not to a new table written over
// it.
IndexFileE IndexFileState(const std::string &strPath)
{
    struct stat tStat;
    if (lstat(strPath.c_str(), &tStat) != 0) {
        return errno == ENOENT ? eIndexAbsent : eIndexPresent;
    }
    // An empty regular file skips this block and is incomplete without being opened. A size from 1
    // byte up to one less than the control block is no state an unfinished creation is known by,
    // so it counts as present.
    if (!S_ISREG(tStat.st_mode) || tStat.st_size != 0) {
        if (!S_ISREG(tStat.st_mode) || tStat.st_size < BLCK_CONTROL_BLOCK_SIZE) {
            return eIndexPresent;
        }
        int iFd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (iFd < 0) {
            return eIndexPresent;
        }
        std::vector<ByteT> vHeader(BLCK_CONTROL_BLOCK_SIZE);
        ssize_t lRead = pread(iFd, vHeader.data(), vHeader.size(), 0);
        close(iFd);
        // Both the magic and a block count of 0 are needed before the file may pass as unfinished;
        // a file with even one block may hold index nodes.
        if (lRead != BLCK_CONTROL_BLOCK_SIZE || DbGetU32(vHeader.data()) != BLCK_CONTROL_FILE_MAGIC ||
            DbGetU32(vHeader.data() + BLCK_FILE_BLOCK_COUNT_OFFSET) != 0) {
            return eIndexPresent;
        }
        // A single non-zero byte in the user area means that a description, or part of one, was
        // stored there.
        for (long i = BLCK_FILE_USER_DATA_OFFSET; i < BLCK_CONTROL_BLOCK_SIZE; ++i) {
            if (vHeader[static_cast<size_t>(i)] != 0) {
                return eIndexPresent;
            }
        }
    }
    return eIndexIncomplete;
}

/* Releases a block file without writing anything to it. */
void DropBlockFileUnwritten(BlckControlO *poBlck)
{
    // The changed blocks are backed out and bModified is cleared before the reference is released,
    // so that the release finds nothing left to write. The pointer ends as null, which makes a
    // second call harmless.
    if (*poBlck != nullptr) {
        BlckBackoutAll(*poBlck);
        (*poBlck)->bModified = FALSE;
        ObjRelease(*poBlck);
        *poBlck = nullptr;
    }
}

// Two formats are equal if they match exactly, case included, or differ only by one closing
// semicolon. For "a;b" and "a;b;" the lengths are 3 and 4, the extra character is ';' and the
// first 3 characters agree, so they are the same; "a;b" and "a;bc" are not, and neither are "a;b"
// and "a;b;;".
bool SameFormat(const char *pstrA, const char *pstrB)
{
    size_t lA = strlen(pstrA);
    size_t lB = strlen(pstrB);
    if (lA == lB) {
        return strcmp(pstrA, pstrB) == 0;
    }
    if (lA + 1 == lB) {
        return pstrB[lB - 1] == ';' && strncmp(pstrA, pstrB, lA) == 0;
    }
    if (lB + 1 == lA) {
        return pstrA[lA - 1] == ';' && strncmp(pstrA, pstrB, lB) == 0;
    }
    return false;
}

// Compares names without regard to case and returns the list's pointer without adding a reference.
// A closed table is found too, because closing leaves both its name and its place in the list;
// callers that need open files ask IndxTableIsOpen.
IndxTableO FindLoadedTable(IndxDatabaseO oDatabase, const char *pstrName)
{
    if (oDatabase->oTables == nullptr) {
        return nullptr;
    }
    for (ListNodeO oNode = oDatabase->oTables->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto oTable = static_cast<IndxTableO>(oNode->oData);
        if (oTable->pstrName != nullptr && StrCompareNoCase(oTable->pstrName, pstrName) == 0) {
            return oTable;
        }
    }
    return nullptr;
}

/* Closes the table's files and drops its fields; the caller's reference stays. */
void CloseTableFiles(IndxTableO oTable)
{
    ObjRelease(oTable->oBlck);
    IndxDropReadAhead(oTable);
    if (oTable->tFile >= 0) {
        close(oTable->tFile);
        oTable->tFile = -1;
    }
    // Table, field list, field and back to the table form a loop of references. Releasing each
    // field's link to the table breaks it, and that has to happen before oFields is released,
    // because the vector holds plain pointers that keep no field alive.
    for (IndxFieldO oField : IndxTableFields(oTable)) {
        ObjRelease(oField->oCursors);
        ObjRelease(oField->oTable);
    }
    ObjRelease(oTable->oFields);
    ObjRelease(oTable->oDatabase);
}

bool IsJournalName(const std::string &strName)
{
    size_t lSuffix = strlen(BLCK_JOURNAL_SUFFIX);
    // The name must be longer than the suffix, so a name that consists of the suffix alone is not
    // taken for a journal.
    return strName.size() > lSuffix && strName.compare(strName.size() - lSuffix, lSuffix, BLCK_JOURNAL_SUFFIX) == 0;
}

/* An index file's path; a name that a block file's journal would take is no table's. */
bool IndexPath(std::string *pstrPath, IndxDatabaseO oDatabase, const char *pstrFileName)
{
    // IndxIsLeafName must be asked first: it refuses a null pointer, and IsJournalName would build
    // a std::string from it.
    if (!IndxIsLeafName(pstrFileName) || IsJournalName(pstrFileName)) {
        return false;
    }
    *pstrPath = Join(oDatabase->pstrIndexesDirectory, pstrFileName);
    return true;
}

bool IndxIndexOpen(BlckControlO *poBlck, IndxDatabaseO oDatabase, const char *pstrFileName)
{
    std::string strPath;
    if (!IndexPath(&strPath, oDatabase, pstrFileName) || !BlckFileOpen(poBlck, strPath.c_str())) {
        TraceMessageInline(41, 0, eTraceLevelAlways, "Failed to open blck file when opening indx '%s'",
                           pstrFileName != nullptr ? pstrFileName : "(null)");
        return false;
    }
    return true;
}

// Items that are not strings are skipped, and case is ignored. A filter list with no items matches
// nothing, so the database opens with no tables loaded, whereas a null filter loads them all.
bool FindTableInList(ListO oFilter, const char *pstrName)
{
    for (ListNodeO oNode = oFilter->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (ObjCheckType(oNode->oData, OBJ_STRING_MAGIC)) {
            const char *pstrItem = ObjGetString(oNode->oData);
            if (pstrItem != nullptr && StrCompareNoCase(pstrItem, pstrName) == 0) {
                return true;
            }
        }
    }
    return false;
}

struct ScanS {
    std::vector<std::string> vNames;
    std::string strDir;
};

// Only gathers the names of regular files; journals are rolled back and tables loaded after the
// scan has ended, so the directory does not change under it. TRUE is returned for skipped entries
// as well, which keeps the scan going.
BooleanT CollectIndexFile(const char *, const char *pstrName, void *pCookie)
{
    auto *ptScan = static_cast<ScanS *>(pCookie);
    struct stat tStat;
    std::string strPath = ptScan->strDir + "/" + pstrName;
    if (lstat(strPath.c_str(), &tStat) == 0 && S_ISREG(tStat.st_mode)) {
        ptScan->vNames.emplace_back(pstrName);
    }
    return TRUE;
}

// The descriptor stays open for as long as the lock is to be held. The request does not wait: if
// the lock is taken elsewhere the call fails at once with INDX_ERROR_DATABASE_BUSY.
bool LockDatabase(IndxDatabaseO oDatabase, const std::string &strDir)
{
    std::string strLock = strDir + "/" + kLockFile;
    int iFd = open(strLock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0) {
        TraceMessageInline(42, 0, eTraceLevelAlways, "Failed to open database lock '%s': %s", strLock.c_str(),
                           strerror(errno));
        return false;
    }
    // Zeroing the structure gives start 0 and length 0, which means the whole file, and also sets
    // l_pid to 0, as an open-file-description lock requires.
    struct flock tLock = {};
    tLock.l_type = F_WRLCK;
    tLock.l_whence = SEEK_SET;
    /* An open-file-description lock also keeps a second open in this process out. */
    int iResult = fcntl(iFd, F_OFD_SETLK, &tLock);
    // A kernel that does not know F_OFD_SETLK answers EINVAL. The traditional lock tried then
    // belongs to the process, so it keeps other processes out.
    if (iResult != 0 && errno == EINVAL) {
        iResult = fcntl(iFd, F_SETLK, &tLock);
    }
    if (iResult != 0) {
        TraceMessageInline(43, 0, eTraceLevelAlways, "Database '%s' is open for writing elsewhere: %s",
                           oDatabase->pstrName, strerror(errno));
        close(iFd);
        IndxSetError(INDX_ERROR_DATABASE_BUSY);
        return false;
    }
    // From here on the map owns the descriptor, and ReleaseLock is what closes it. On the failure
    // paths above no entry exists, so the destructor of the refused database has nothing to close.
    DatabaseLocks()[oDatabase] = iFd;
    return true;
}

/* Closes every table of the database; the list keeps them. */
void CloseAllTables(IndxDatabaseO oDatabase)
{
    if (oDatabase->oTables == nullptr) {
        return;
    }
    for (ListNodeO oNode = oDatabase->oTables->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        CloseTableFiles(static_cast<IndxTableO>(oNode->oData));
    }
}

} // namespace

/* ---- Shared helpers ------------------------------------------------------------------ */

IndxFieldO IndxNewFieldObject()
{
    // The field template must exist already, which holds for calls made after MakeTemplates has
    // succeeded.
    return NewObject<IndxFieldS>(gtFieldTemplate);
}

// A table object can outlive its files, since the database's list and other callers may still hold
// it after CloseTableFiles. This test tells the two states apart.
bool IndxTableIsOpen(IndxTableO oTable)
{
    return ObjCheckType(oTable, INDX_TABLE_MAGIC) && oTable->oFields != nullptr && oTable->oBlck != nullptr &&
           oTable->tFile >= 0;
}

// Returns a copy of the pointers in list order and adds no references. Callers can change the
// fields while looping, but the pointers are good only while the table's list keeps the fields. A
// null table or one without a list gives an empty vector.
std::vector<IndxFieldO> IndxTableFields(IndxTableO oTable)
{
    std::vector<IndxFieldO> vFields;
    if (oTable == nullptr || oTable->oFields == nullptr) {
        return vFields;
    }
    for (ListNodeO oNode = oTable->oFields->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        vFields.push_back(static_cast<IndxFieldO>(oNode->oData));
    }
    return vFields;
}

// A name that passes stays directly inside the directory it is joined to: "a/b", "." and ".." are
// refused, as are null and the empty string.
bool IndxIsLeafName(const char *pstrName)
{
    return pstrName != nullptr && *pstrName != '\0' && strchr(pstrName, '/') == nullptr &&
           strcmp(pstrName, ".") != 0 && strcmp(pstrName, "..") != 0;
}

// The copy belongs to the caller, who frees it with MemFree; null gives null.
char *IndxCopyText(const char *pstrText)
{
    return pstrText != nullptr ? StrDuplicateIntoPool(pstrText, MemGetDefaultPoolId()) : nullptr;
}

// Entry i belongs to field i of the list. The field list must therefore not change between this
// call and IndxBackoutWithAnchors.
std::vector<IndxAnchorsS> IndxSaveAnchors(IndxTableO oTable)
{
    std::vector<IndxAnchorsS> vAnchors;
    for (IndxFieldO oField : IndxTableFields(oTable)) {
        vAnchors.push_back({oField->tRootId, oField->tHeadId, oField->tTailId, oField->lDepth});
    }
    return vAnchors;
}

// The block layer undoes changes to blocks, but the root, head, tail and depth live in the field
// objects and must be put back by hand. If an insert moved the root from node 3 to node 7 and then
// failed, the field would otherwise keep naming node 7, which belongs to the undone change.
void IndxBackoutWithAnchors(IndxTableO oTable, const std::vector<IndxAnchorsS> &vAnchors)
{
    std::vector<IndxFieldO> vFields = IndxTableFields(oTable);
    for (size_t i = 0; i < vFields.size() && i < vAnchors.size(); ++i) {
        vFields[i]->tRootId = vAnchors[i].tRootId;
        vFields[i]->tHeadId = vAnchors[i].tHeadId;
        vFields[i]->tTailId = vAnchors[i].tTailId;
        vFields[i]->lDepth = vAnchors[i].lDepth;
    }
    IndxBackoutTable(oTable);
}

void IndxLog(long lLogId, long lLevel, const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    LogMessageVa(lLogId, lLevel, nullptr, nullptr, pstrFormat, tArgs);
    va_end(tArgs);
}

/* ---- The error code -------------------------------------------------------------------- */

long IndxError()
{
    return glIndxError;
}

void IndxSetError(long lError)
{
    glIndxError = lError;
}

void IndxClearError()
{
    glIndxError = INDX_ERROR_NONE;
}

/* ---- Databases ---------------------------------------------------------------------------- */

BooleanT DbGetHomeDir(char **ppstrHomeDir)
{
    if (ppstrHomeDir == nullptr) {
        return FALSE;
    }
    char *pstrDefault = PathHomeBuild("db", nullptr);
    char *pstrHome = nullptr;
    CfgGetString(&pstrHome, "configure.cfg", "Directories", "database", pstrDefault);
    // An empty setting counts as no setting, so the default path is copied instead. pstrDefault
    // can be freed afterwards because the result is a string of its own, which the caller frees.
    // The function returns TRUE even if no path could be built, so the caller must be ready for
    // null.
    if (pstrHome == nullptr || *pstrHome == '\0') {
        MemFree(pstrHome);
        pstrHome = IndxCopyText(pstrDefault);
    }
    MemFree(pstrDefault);
    TraceMessageInline(50, 0, eTraceLevelLibNormal, "Db home dir is %s", pstrHome != nullptr ? pstrHome : "(null)");
    *ppstrHomeDir = pstrHome;
    return TRUE;
}

// All or nothing: if one wanted table cannot be rolled back or loaded, the whole open fails and
// *poDatabase is left as it was. Missing directories are created on the way, so opening an unknown
// name makes a new, empty database.
BooleanT IndxOpenDatabase(IndxDatabaseO *poDatabase, const char *pstrName, ListO oTableFilter)
{
    IndxClearError();
    if (poDatabase == nullptr || pstrName == nullptr) {
        return FALSE;
    }
    // A list with item magic 0 is not bound to one type. It is accepted here because
    // FindTableInList checks the type of every item it reads.
    if (oTableFilter != nullptr && (!ObjCheckType(oTableFilter, LIST_MAGIC) ||
                                    (oTableFilter->lItemMagic != 0 && oTableFilter->lItemMagic != OBJ_STRING_MAGIC))) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "Table filter is not a list of strings");
        return FALSE;
    }
    if (!IndxIsLeafName(pstrName)) {
        TraceMessageInline(52, 0, eTraceLevelAlways, "Invalid database name '%s'", pstrName);
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    if (!MakeTemplates()) {
        return FALSE;
    }

    char *pstrHome = nullptr;
    DbGetHomeDir(&pstrHome);
    std::string strHome = pstrHome != nullptr ? pstrHome : "";
    MemFree(pstrHome);
    MakeDirectory(strHome);
    if (strHome.empty() || !IsDirectory(strHome)) {
        TraceMessageInline(53, 0, eTraceLevelAlways, "Database home '%s' is not a directory", strHome.c_str());
        IndxSetError(INDX_ERROR_HOME_NOT_DIRECTORY);
        return FALSE;
    }
    std::string strDir = strHome + "/" + pstrName;
    MakeDirectory(strDir);
    if (!IsRealDirectory(strDir)) {
        TraceMessageInline(54, 0, eTraceLevelAlways, "Database '%s' is not a directory", strDir.c_str());
        IndxSetError(INDX_ERROR_HOME_NOT_DIRECTORY);
        return FALSE;
    }

    IndxDatabaseO oDatabase = NewObject<IndxDatabaseS>(gtDatabaseTemplate);
    if (oDatabase == nullptr) {
        return FALSE;
    }
    oDatabase->pstrName = IndxCopyText(pstrName);
    // The lock comes before the subdirectories, the journals and the tables are touched, so no
    // rollback can run on files that another holder of the lock is working on.
    if (!LockDatabase(oDatabase, strDir)) {
        ObjRelease(oDatabase);
        return FALSE;
    }
    char **appstrDirs[4] = {&oDatabase->pstrIndexesDirectory, &oDatabase->pstrRecordsDirectory,
                            &oDatabase->pstrFilesDirectory, &oDatabase->pstrAttributesDirectory};
    for (int i = 0; i < 4; ++i) {
        std::string strSub = strDir + "/" + kDirectories[i];
        MakeDirectory(strSub);
        if (!IsRealDirectory(strSub)) {
            TraceMessageInline(55, 0, eTraceLevelAlways, "'%s' is not a directory", strSub.c_str());
            IndxSetError(INDX_ERROR_SUBDIRECTORY);
            ObjRelease(oDatabase);
            return FALSE;
        }
        *appstrDirs[i] = IndxCopyText(strSub.c_str());
    }
    oDatabase->oTables = ListNewFromPool(INDX_TABLE_MAGIC, MemGetDefaultPoolId());
    if (oDatabase->oTables == nullptr) {
        ObjRelease(oDatabase);
        return FALSE;
    }

    ScanS tScan;
    tScan.strDir = oDatabase->pstrIndexesDirectory;
    if (!DirScan(oDatabase->pstrIndexesDirectory, CollectIndexFile, &tScan)) {
        TraceMessageInline(56, 0, eTraceLevelAlways, "Failed to scan '%s'", oDatabase->pstrIndexesDirectory);
        IndxSetError(INDX_ERROR_SUBDIRECTORY);
        ObjRelease(oDatabase);
        return FALSE;
    }
    for (const std::string &strFile : tScan.vNames) {
        // ".new" is matched anywhere in the name, not just at its end. A skipped file is not lost:
        // IndxOpenTableInternal looks at the file itself when it is asked for a table that is not
        // loaded.
        if (strFile.find(".new") != std::string::npos || IsJournalName(strFile) ||
            (oTableFilter != nullptr && !FindTableInList(oTableFilter, strFile.c_str()))) {
            continue;
        }
        /* A release cut short is undone before anything of the file is looked at. */
        if (BlckJournalRecover(Join(oDatabase->pstrIndexesDirectory, strFile.c_str()).c_str()) ==
            eBlckRecoverFailed) {
            TraceMessageInline(61, 0, eTraceLevelAlways, "Table '%s' cannot be rolled back from its journal",
                               strFile.c_str());
            // The tables loaded so far each hold a reference to the database. Without closing them
            // first, the release below would not be the last one, and the destructor that gives up
            // the lock would not run.
            CloseAllTables(oDatabase);
            ObjRelease(oDatabase);
            IndxSetError(INDX_ERROR_TABLE_DAMAGED);
            return FALSE;
        }
        // An unfinished creation must not fail the whole open. The file stays where it is, and
        // IndxOpenTableInternal can later complete a table in it.
        if (IndexFileState(Join(oDatabase->pstrIndexesDirectory, strFile.c_str())) == eIndexIncomplete) {
            TraceMessageInline(57, 0, eTraceLevelLibNormal, "Index file '%s' holds no table yet", strFile.c_str());
            continue;
        }
        // Table names ignore case but file names may not. With files "Abc" and "abc", whichever
        // the scan reports first is loaded and the other is left untouched.
        if (FindLoadedTable(oDatabase, strFile.c_str()) != nullptr) {
            TraceMessageInline(58, 0, eTraceLevelAlways, "Table '%s' is already loaded, file left alone",
                               strFile.c_str());
            continue;
        }
        IndxTableO oTable = nullptr;
        if (!IndxLoadTable(&oTable, oDatabase, strFile.c_str(), strFile.c_str())) {
            TraceMessageInline(59, 0, eTraceLevelAlways, "Table '%s' of database '%s' cannot be loaded",
                               strFile.c_str(), pstrName);
            CloseAllTables(oDatabase);
            ObjRelease(oDatabase);
            IndxSetError(INDX_ERROR_TABLE_DAMAGED);
            return FALSE;
        }
        ListPushLastItem(oDatabase->oTables, &oTable);
    }
    *poDatabase = oDatabase;
    TraceMessageInline(60, 0, eTraceLevelLibNormal, "Opened database '%s'", pstrName);
    return TRUE;
}

// Closes the tables for everybody: a caller that still holds one keeps a valid object, but its
// files are gone. The lock is released explicitly, so the database can be opened again even if a
// reference to the old object survives somewhere.
BooleanT IndxCloseDatabase(IndxDatabaseO *poDatabase)
{
    IndxClearError();
    if (poDatabase == nullptr || !ObjCheckType(*poDatabase, INDX_DATABASE_MAGIC)) {
        return FALSE;
    }
    IndxDatabaseO oDatabase = *poDatabase;
    CloseAllTables(oDatabase);
    ObjRelease(oDatabase->oTables);
    ReleaseLock(oDatabase);
    ObjRelease(*poDatabase);
    *poDatabase = nullptr;
    return TRUE;
}

/* ---- Tables -------------------------------------------------------------------------------- */

BooleanT IndxRecordsOpen(FileHandleT *ptFile, IndxDatabaseO oDatabase, const char *pstrFileName)
{
    // Used for new and for existing tables alike, hence O_CREAT without O_EXCL or truncation: an
    // existing file keeps its records. *ptFile is written only on success, so a caller's -1 stays
    // on failure.
    if (ptFile == nullptr || !ObjCheckType(oDatabase, INDX_DATABASE_MAGIC) || !IndxIsLeafName(pstrFileName)) {
        return FALSE;
    }
    std::string strPath = Join(oDatabase->pstrRecordsDirectory, pstrFileName);
    int iFd = open(strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0) {
        TraceMessageInline(70, 0, eTraceLevelAlways, "Failed to open records file '%s': %s", strPath.c_str(),
                           strerror(errno));
        return FALSE;
    }
    *ptFile = iFd;
    return TRUE;
}

// Opens the block file, rebuilds the table object from its user area, checks it and then attaches
// the block file, the database, the fields and the records file. The result is not in the
// database's list yet; adding it is the caller's task, and so is setting the error code that tells
// of a damaged table.
BooleanT IndxLoadTable(IndxTableO *poTable, IndxDatabaseO oDatabase, const char *pstrFileName,
                       const char *pstrTableName)
{
    if (poTable == nullptr || !ObjCheckType(oDatabase, INDX_DATABASE_MAGIC) || pstrTableName == nullptr ||
        !MakeTemplates()) {
        return FALSE;
    }
    if (FindLoadedTable(oDatabase, pstrTableName) != nullptr) {
        TraceMessageInline(71, 0, eTraceLevelAlways, "Table '%s' is already loaded", pstrTableName);
        return FALSE;
    }
    std::string strPath;
    if (!IndexPath(&strPath, oDatabase, pstrFileName) || !FileIsThere(strPath)) {
        TraceMessageInline(72, 0, eTraceLevelAlways, "Failed to open index file");
        return FALSE;
    }
    BlckControlO oBlck = nullptr;
    if (!IndxIndexOpen(&oBlck, oDatabase, pstrFileName)) {
        TraceMessageInline(73, 0, eTraceLevelAlways, "Failed to open index file");
        return FALSE;
    }
    void *oObject = nullptr;
    if (!ObjReconstructFromMemory(&oObject, BlckUserData(oBlck), BlckUserDataLength(oBlck)) || oObject == nullptr) {
        TraceMessageInline(74, 0, eTraceLevelAlways, "Failed to reconstruct table");
        ObjRelease(oObject);
        DropBlockFileUnwritten(&oBlck);
        return FALSE;
    }
    // The object comes from bytes in a file and could be of any known class. Only the right magic
    // together with this module's own template makes the cast to IndxTableO below valid.
    if (!ObjCheckType(oObject, INDX_TABLE_MAGIC) || ObjGetTemplateFromObject(oObject) != gtTableTemplate) {
        TraceMessageInline(75, 0, eTraceLevelAlways, "Wrong object, %s", ObjNameFromObject(oObject));
        ObjRelease(oObject);
        DropBlockFileUnwritten(&oBlck);
        return FALSE;
    }
    auto oTable = static_cast<IndxTableO>(oObject);
    /* Links and handles of the saved form mean nothing here. */
    oTable->tFile = -1;
    ObjRelease(oTable->oBlck);
    ObjRelease(oTable->oDatabase);
    bool bSound = IndxDescriptionIsSound(oTable, oBlck);
    // The name stored in the file may differ from the one asked for, which the check at the top
    // cannot see. If file "b" turns out to describe table "a" while "a" is loaded, it is refused
    // here, as the list would otherwise hold two tables of one name.
    if (bSound && FindLoadedTable(oDatabase, oTable->pstrName) != nullptr) {
        TraceMessageInline(78, 0, eTraceLevelAlways, "Index file '%s' holds table '%s', which is already loaded",
                           pstrFileName, oTable->pstrName);
        bSound = false;
    }
    if (!bSound) {
        CloseTableFiles(oTable);
        ObjRelease(oTable);
        DropBlockFileUnwritten(&oBlck);
        return FALSE;
    }
    oTable->oBlck = oBlck;
    ObjIncRefCount(oDatabase);
    oTable->oDatabase = oDatabase;
    // The object now equals what the file holds, so the next IndxUpdateTable need not write the
    // description unless something changes it.
    oTable->bTableModified = FALSE;
    FileHandleT tFile = -1;
    if (!IndxAttachFields(oTable) || !IndxRecordsOpen(&tFile, oDatabase, pstrFileName)) {
        TraceMessageInline(76, 0, eTraceLevelAlways, "Failed to open records file");
        // The block file is taken away from the table first. CloseTableFiles then has none to
        // release, and DropBlockFileUnwritten can discard its changes before letting it go.
        oTable->oBlck = nullptr;
        CloseTableFiles(oTable);
        ObjRelease(oTable);
        DropBlockFileUnwritten(&oBlck);
        return FALSE;
    }
    oTable->tFile = tFile;
    TraceMessageInline(77, 0, eTraceLevelLibNormal, "Loaded table '%s' from '%s' (last id %ld)", oTable->pstrName,
                       pstrFileName, static_cast<long>(oTable->lLastRecordId));
    *poTable = oTable;
    return TRUE;
}

// Yields a table in one of three ways: from the loaded list, by loading an existing file, or by
// creating it. The version is checked before the other steps, and the format is compared for any
// table that already existed. On success the caller holds a reference of its own.
BooleanT IndxOpenTableInternal(IndxTableO *poTable, IndxDatabaseO oDatabase, const char *pstrTableName,
                               const char *pstrFileName, long lMagic, const char *pstrFormat,
                               const char *pstrFields, BooleanT bHasFiles, long lVersion)
{
    IndxClearError();
    if (poTable == nullptr || !ObjCheckType(oDatabase, INDX_DATABASE_MAGIC) || pstrTableName == nullptr ||
        !IndxIsLeafName(pstrFileName) || pstrFormat == nullptr || pstrFields == nullptr ||
        oDatabase->oTables == nullptr || !MakeTemplates()) {
        TraceMessageInline(80, 0, eTraceLevelAlways, "Invalid argument");
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    long lStored = 0;
    if (!IndxGetTableVersion(&lStored, pstrFileName, oDatabase)) {
        TraceMessageInline(81, 0, eTraceLevelAlways, "Failed when discovering table version");
        return FALSE;
    }
    // The check is skipped if there is no table yet or if the caller accepts any version. A stored
    // 2 against a wanted 3 is refused, and so is a table without a version file if a number is
    // wanted, since INDX_VERSION_NONE has to match exactly too.
    if (lStored != INDX_VERSION_DOES_NOT_EXIST && lVersion != INDX_VERSION_ANY && lVersion != lStored) {
        char *pstrWanted = IndxTableVersionString(lVersion);
        char *pstrIs = IndxTableVersionString(lStored);
        TraceMessageInline(82, 0, eTraceLevelAlways, "Wrong table version - wanted '%s', is '%s'", pstrWanted, pstrIs);
        MemFree(pstrWanted);
        MemFree(pstrIs);
        return FALSE;
    }

    std::string strIndexPath;
    if (!IndexPath(&strIndexPath, oDatabase, pstrFileName)) {
        TraceMessageInline(80, 0, eTraceLevelAlways, "Invalid argument");
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    IndxTableO oLoaded = FindLoadedTable(oDatabase, pstrTableName);
    bool bLoadedNow = false;
    // The rollback must precede IndexFileState, which reads the control block that a journal may
    // still have to restore. It is left out for a table in the list, whose block file this process
    // may have open.
    if (oLoaded == nullptr && BlckJournalRecover(strIndexPath.c_str()) == eBlckRecoverFailed) {
        TraceMessageInline(94, 0, eTraceLevelAlways, "Table '%s' cannot be rolled back from its journal",
                           pstrTableName);
        IndxSetError(INDX_ERROR_TABLE_DAMAGED);
        return FALSE;
    }
    if (oLoaded == nullptr && IndexFileState(strIndexPath) == eIndexPresent) {
        /* The table exists but was not loaded with the database: load it, never create over it. */
        IndxTableO oTable = nullptr;
        if (!IndxLoadTable(&oTable, oDatabase, pstrFileName, pstrTableName)) {
            TraceMessageInline(83, 0, eTraceLevelAlways, "Table '%s' exists but cannot be loaded", pstrTableName);
            IndxSetError(INDX_ERROR_TABLE_DAMAGED);
            return FALSE;
        }
        oLoaded = oTable;
        bLoadedNow = true;
    }
    if (oLoaded != nullptr) {
        // A closed table keeps its place in the list, so it is found here and refused. It can be
        // had again only after the database itself is closed and reopened.
        if (!IndxTableIsOpen(oLoaded)) {
            TraceMessageInline(84, 0, eTraceLevelAlways, "Table '%s' was closed", pstrTableName);
            IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
            return FALSE;
        }
        // The magic is narrowed to 32 bits because that is how the table stores it; comparing the
        // signed long directly could fail for values with the top bit set.
        if (oLoaded->lObjectMagic != static_cast<uint32_t>(lMagic) || !SameFormat(oLoaded->pstrFormat, pstrFormat)) {
            TraceMessageInline(85, 0, eTraceLevelAlways, "Shape of table has changed");
            IndxSetError(INDX_ERROR_SHAPE_CHANGED);
            // A table loaded a moment ago is not in the list, so nothing else would ever close it.
            // One that was in the list stays open for its other users.
            if (bLoadedNow) {
                CloseTableFiles(oLoaded);
                ObjRelease(oLoaded);
            }
            return FALSE;
        }
        if (bLoadedNow) {
            ListAddLastItem(oDatabase->oTables, oLoaded);
        } else {
            // The list keeps its own reference, so a shared table needs one more for the caller.
            // In the other branch the caller receives the reference that came from IndxLoadTable.
            ObjIncRefCount(oLoaded);
        }
        *poTable = oLoaded;
        return TRUE;
    }

    TraceMessageInline(86, 0, eTraceLevelLibNormal, "Create a new table");
    IndxTableO oTable = NewObject<IndxTableS>(gtTableTemplate);
    if (oTable == nullptr) {
        return FALSE;
    }
    // 0 is a valid descriptor. With tFile at -1 from the start, the failure paths below can call
    // CloseTableFiles without closing a descriptor that is not the table's.
    oTable->tFile = -1;
    oTable->pstrName = IndxCopyText(pstrTableName);
    oTable->pstrFormat = IndxCopyText(pstrFormat);
    oTable->pstrFields = IndxCopyText(pstrFields);
    oTable->bHasFiles = bHasFiles ? TRUE : FALSE;
    oTable->bTableModified = TRUE;
    /* The field list is checked before any file is made, so a refused list leaves nothing behind. */
    if (!IndxCreateTable(oTable, lMagic, pstrFormat, pstrFields)) {
        TraceMessageInline(87, 0, eTraceLevelAlways, "Failed to create table");
        CloseTableFiles(oTable);
        ObjRelease(oTable);
        return FALSE;
    }
    // The version is written before the index file exists. If the creation stops in between,
    // IndxGetTableVersion still answers that the table does not exist, because it looks for the
    // index file first, and the creation can simply be repeated.
    if (lVersion != INDX_VERSION_ANY && lVersion != INDX_VERSION_NONE &&
        !IndxSetTableVersion(pstrFileName, oDatabase, lVersion)) {
        TraceMessageInline(88, 0, eTraceLevelAlways, "Failed to set table version when creating new table '%s'",
                           pstrTableName);
        CloseTableFiles(oTable);
        ObjRelease(oTable);
        return FALSE;
    }
    bool bCreated = false;
    BlckControlO oBlck = nullptr;
    if (!CreateFileIfAbsent(strIndexPath, &bCreated) || !IndxIndexOpen(&oBlck, oDatabase, pstrFileName)) {
        CloseTableFiles(oTable);
        ObjRelease(oTable);
        // A file left by an earlier unfinished creation was not made by this call and is kept;
        // only a file created just now is removed.
        if (bCreated) {
            unlink(strIndexPath.c_str());
        }
        return FALSE;
    }
    oTable->oBlck = oBlck;
    ObjIncRefCount(oDatabase);
    oTable->oDatabase = oDatabase;
    FileHandleT tFile = -1;
    if (!IndxAttachFields(oTable) || !IndxRecordsOpen(&tFile, oDatabase, pstrFileName)) {
        TraceMessageInline(89, 0, eTraceLevelAlways, "Failed to open records");
        oTable->oBlck = nullptr;
        CloseTableFiles(oTable);
        ObjRelease(oTable);
        DropBlockFileUnwritten(&oBlck);
        if (bCreated) {
            unlink(strIndexPath.c_str());
        }
        return FALSE;
    }
    oTable->tFile = tFile;
    // bTableModified was set above, so this call stores the first description. A creation cut
    // short before this point leaves an empty user area, which IndexFileState reports as
    // incomplete and not as a damaged table.
    if (!IndxUpdateTable(oTable)) {
        CloseTableFiles(oTable);
        ObjRelease(oTable);
        return FALSE;
    }
    ListAddLastItem(oDatabase->oTables, oTable);
    *poTable = oTable;
    return TRUE;
}

// Closes the files for all holders of the table, not just the caller, and then drops the caller's
// reference. It writes nothing itself, so changes are to be saved with IndxUpdateTable beforehand.
// IndxReleaseTable is the call for giving back a reference while others go on using the table.
BooleanT IndxCloseTable(IndxTableO *poTable)
{
    IndxClearError();
    if (poTable == nullptr || !ObjCheckType(*poTable, INDX_TABLE_MAGIC)) {
        return FALSE;
    }
    TraceMessageInline(90, 0, eTraceLevelLibNormal, "Release table (%p) %s", static_cast<void *>(*poTable),
                       (*poTable)->pstrName != nullptr ? (*poTable)->pstrName : "(null)");
    CloseTableFiles(*poTable);
    ObjRelease(*poTable);
    *poTable = nullptr;
    return TRUE;
}

// Leaves the files open and the error code unchanged; the database's list normally still holds the
// table.
BooleanT IndxReleaseTable(IndxTableO *poTable)
{
    if (poTable == nullptr || !ObjCheckType(*poTable, INDX_TABLE_MAGIC)) {
        return FALSE;
    }
    ObjRelease(*poTable);
    *poTable = nullptr;
    return TRUE;
}

// Field names ignore case. The field comes back with an added reference that the caller must
// release.
BooleanT IndxGetField(IndxFieldO *poField, IndxTableO oTable, const char *pstrFieldName)
{
    IndxClearError();
    if (poField == nullptr || !ObjCheckType(oTable, INDX_TABLE_MAGIC) || pstrFieldName == nullptr) {
        return FALSE;
    }
    for (IndxFieldO oField : IndxTableFields(oTable)) {
        if (oField->pstrName != nullptr && StrCompareNoCase(oField->pstrName, pstrFieldName) == 0) {
            ObjIncRefCount(oField);
            *poField = oField;
            return TRUE;
        }
    }
    TraceMessageInline(91, 0, eTraceLevelAlways, "Field does not exist");
    IndxSetError(INDX_ERROR_NO_SUCH_FIELD);
    return FALSE;
}

// Saves in a fixed order: records first, then the description into the user area, then all changed
// blocks together with that area. When a step fails the function returns FALSE, and bTableModified
// is set again wherever the description still has to be saved.
BooleanT IndxUpdateTable(IndxTableO oTable)
{
    if (!ObjCheckType(oTable, INDX_TABLE_MAGIC) || oTable->oBlck == nullptr) {
        return FALSE;
    }
    /* The records the indexes are to name reach the disk before the indexes do. */
    if (!IndxSyncRecords(oTable)) {
        TraceMessageInline(95, errno, eTraceLevelAlways, "Failed to sync the records of table '%s': %s",
                           oTable->pstrName, strerror(errno));
        BlckBackoutAll(oTable->oBlck);
        IndxSetError(INDX_ERROR_WRITE);
        return FALSE;
    }
    if (oTable->bTableModified) {
        // Cleared before serialising, so the stored copy does not carry a set flag; both failure
        // paths below set it again.
        oTable->bTableModified = FALSE;
        std::vector<IndxFieldO> vFields = IndxTableFields(oTable);
        std::vector<IndxTableO> vLinks;
        // The links from the fields to the table are taken out while the object is serialised, so
        // that walking from the table to its fields cannot lead back to the table. The pointers
        // are only moved aside, without touching reference counts, and are put back before the
        // result is looked at.
        for (IndxFieldO oField : vFields) {
            vLinks.push_back(oField->oTable);
            oField->oTable = nullptr;
        }
        long lSize = ObjSerializedSize(oTable);
        // The buffer has at least one byte even for a size of 0 or less; bOk tests the size again
        // before anything is serialised. Working in a separate buffer means that a failure leaves
        // the user area as it was.
        std::vector<ByteT> vBuffer(lSize > 0 ? static_cast<size_t>(lSize) : 1);
        long lWritten = 0;
        bool bOk = lSize > 0 && lSize <= BlckUserDataLength(oTable->oBlck) &&
                   ObjSerializeToMemory(oTable, vBuffer.data(), &lWritten) && lWritten == lSize;
        for (size_t i = 0; i < vFields.size(); ++i) {
            vFields[i]->oTable = vLinks[i];
        }
        if (!bOk) {
            /* The blocks and the description belong together: neither is written. */
            TraceMessageInline(92, 0, eTraceLevelAlways, "Failed to update table");
            IndxLog(1301, 96, "Failed to update table '%s'", oTable->pstrName);
            oTable->bTableModified = TRUE;
            BlckBackoutAll(oTable->oBlck);
            return FALSE;
        }
        auto *pbUser = static_cast<ByteT *>(BlckUserData(oTable->oBlck));
        memcpy(pbUser, vBuffer.data(), static_cast<size_t>(lSize));
        // Clears what a longer description left behind. If the old one took 900 bytes and the new
        // one takes 700, bytes 700 to 899 would otherwise still hold old data.
        memset(pbUser + lSize, 0, static_cast<size_t>(BlckUserDataLength(oTable->oBlck) - lSize));
        BlckUserDataModified(oTable->oBlck);
    }
    if (!BlckReleaseAll(oTable->oBlck)) {
        /* The file keeps the description of before: the next change saves it again. */
        TraceMessageInline(93, 0, eTraceLevelAlways, "Failed to write the indexes of table '%s'", oTable->pstrName);
        oTable->bTableModified = TRUE;
        IndxSetError(INDX_ERROR_WRITE);
        return FALSE;
    }
    return TRUE;
}

// Undoes the changes in the block file only. Anchors that the operation changed in the field
// objects stay changed, so code that may have moved them calls IndxBackoutWithAnchors instead.
BooleanT IndxBackoutTable(IndxTableO oTable)
{
    if (!ObjCheckType(oTable, INDX_TABLE_MAGIC) || oTable->oBlck == nullptr) {
        return FALSE;
    }
    return BlckBackoutAll(oTable->oBlck);
}

/* ---- Versions --------------------------------------------------------------------------- */

BooleanT IndxGetTableVersion(long *plVersion, const char *pstrFileName, IndxDatabaseO oDatabase)
{
    // The two special answers are results and not errors: with no index file the version is
    // INDX_VERSION_DOES_NOT_EXIST even if a version file lies there, and an index without a
    // version file gives INDX_VERSION_NONE. FALSE means that a version file exists but cannot be
    // read as a number.
    IndxClearError();
    if (plVersion == nullptr || !ObjCheckType(oDatabase, INDX_DATABASE_MAGIC) || !IndxIsLeafName(pstrFileName)) {
        return FALSE;
    }
    if (!FileIsThere(Join(oDatabase->pstrIndexesDirectory, pstrFileName))) {
        *plVersion = INDX_VERSION_DOES_NOT_EXIST;
        return TRUE;
    }
    std::string strPath = Join(oDatabase->pstrAttributesDirectory, pstrFileName);
    if (!FileIsThere(strPath)) {
        *plVersion = INDX_VERSION_NONE;
        return TRUE;
    }
    StnzT *pStanza = nullptr;
    if (!PrepareVersionFile(strPath, true) ||
        !StnzLoadStanzaFromFile(&pStanza, strPath.c_str(), nullptr, kVersionTitle)) {
        TraceMessageInline(100, 0, eTraceLevelAlways, "Failed to load version stanza for table '%s'", pstrFileName);
        return FALSE;
    }
    StnzKeyT *pKey = nullptr;
    long lVersion = 0;
    bool bOk = StnzGetKey(&pKey, pStanza, kVersionKey) && StnzKeyValue(pKey, 1) != nullptr &&
               StrToInteger(StnzKeyValue(pKey, 1), &lVersion);
    // The number has been copied into lVersion by now, so neither pKey nor the stanza is needed
    // any more. The release happens on both outcomes.
    StnzRelease(&pStanza);
    if (!bOk) {
        TraceMessageInline(101, 0, eTraceLevelAlways, "Failed to get version integer from stnz for '%s'",
                           pstrFileName);
        return FALSE;
    }
    *plVersion = lVersion;
    return TRUE;
}

BooleanT IndxSetTableVersion(const char *pstrFileName, IndxDatabaseO oDatabase, long lVersion)
{
    IndxClearError();
    if (!ObjCheckType(oDatabase, INDX_DATABASE_MAGIC) || !IndxIsLeafName(pstrFileName)) {
        return FALSE;
    }
    std::string strPath = Join(oDatabase->pstrAttributesDirectory, pstrFileName);
    // The steps below stop at the first failure. CreateFileIfAbsent accepts any existing name, a
    // link included, so PrepareVersionFile must follow it to refuse whatever is not a regular file
    // before the stanza is written.
    bool bCreated = false;
    StnzT *pStanza = nullptr;
    /* Made 0600 first: a rewrite keeps the mode of the file it replaces. */
    bool bOk = CreateFileIfAbsent(strPath, &bCreated) && PrepareVersionFile(strPath, true) &&
               StnzCreate(&pStanza, nullptr, kVersionTitle, 1) &&
               StnzSetKeywordFromInteger(&pStanza, kVersionKey, lVersion, TRUE) &&
               StnzReplaceStanzaInFile(pStanza, strPath.c_str());
    StnzRelease(&pStanza);
    if (!bOk) {
        TraceMessageInline(102, 0, eTraceLevelAlways, "Failed to set version of table '%s'", pstrFileName);
        return FALSE;
    }
    TraceMessageInline(103, 0, eTraceLevelLibNormal, "Succesfully set table '%s' version to %ld", pstrFileName,
                       lVersion);
    return TRUE;
}

// Even the fixed words are returned as copies, so the caller can free each result with MemFree
// without knowing which case it was.
char *IndxTableVersionString(long lVersion)
{
    switch (lVersion) {
    case INDX_VERSION_DOES_NOT_EXIST:
        return IndxCopyText("Does not exist");
    case INDX_VERSION_NONE:
        return IndxCopyText("None");
    case INDX_VERSION_ANY:
        return IndxCopyText("Any");
    default:
        return IndxCopyText(std::to_string(lVersion).c_str());
    }
}

/* ---- Boolean member through a field ---------------------------------------------------------- */

BooleanT DbSetFieldBooleanInBlob(IndxTableO, void *pBlob, IndxFieldO oField, BooleanT bValue)
{
    // lOffset counts from the start of the blob, header included. An offset below
    // DB_RECORD_HEADER_SIZE would overwrite the record's header and is refused, as is a field of
    // another type.
    if (pBlob == nullptr || !ObjCheckType(oField, INDX_FIELD_MAGIC) || oField->eType != INDX_FIELD_TYPE_BOOLEAN ||
        oField->lOffset < DB_RECORD_HEADER_SIZE) {
        return FALSE;
    }
    DbPutU32(static_cast<ByteT *>(pBlob) + oField->lOffset, static_cast<uint32_t>(bValue));
    return TRUE;
}
