/*
 * ktlbackup.cpp - the relationship database backup and restore handlers of
 * the listener: the rows a backup transfer packs into its database-backup
 * file, and the restore of those rows and their history files from the
 * directory a restore transfer unpacked them into.
 *
 * The restore never touches another relationship than the one it
 * restores: the saved row is matched by its secondary system, secondary
 * path and primary path; a saved id taken by another relationship makes
 * the restored rows take a new id.  Softlocked history rows stay.  Any
 * local process may ask (the restore asks before it has a session); rows
 * of the sender's own restore session are its own and never in the way.
 */
#include "ktlbackup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dbformat.h"
#include "file.h"
#include "filetmp.h"
#include "ktdb.h"
#include "ktdbmap.h"
#include "ktdbhold.h"
#include "ktlenv.h"
#include "objserial.h"
#include "objwrap.h"
#include "trace.h"

// Serves two listener requests: one packs a relationship's Hulm row and history row into a reply,
// the other writes such a saved pair back with its files. A backup finds its history row through a
// session hook and checks it against the request. A restore checks the primary path, opens the
// sender's directory, rebuilds the saved rows and picks a Hulm id. It then writes the history row
// and files, and last the Hulm row, which refers to that history id. The open directory descriptor
// is handed from step to step, and gtHooks is shared by both requests.
KT_TRACE_MODULE("KTLBKUP ")

namespace {

// Empty until KtDbBackupSetSessionHooks fills it, so each pointer is tested before its call.
// Without pfnFindSession a backup is refused, while a restore goes on as one whose sender has no
// session.
KtDbBackupSessionHooksS gtHooks{};

using ktdbhold::Cursor;
using ktdbhold::Held;
using ktdbhold::OnKey;
using ktdbhold::VisitHistoryOfHulm;

/* A string of the memory pool, freed at the end of its scope. */
std::string TakeString(char *pstr)
{
    std::string str = pstr != nullptr ? pstr : "";
    if (pstr != nullptr) {
        MemFree(pstr);
    }
    return str;
}

/* ---- Files ------------------------------------------------------------------------- */

enum class CopyResultE { eCopied, eAbsent, eFailed };

// Repeats write until the whole buffer is out, since one call may take only part of it: of 65536
// bytes a first call may write 40960, and the next starts there with 24576 left. An interrupted
// call is simply repeated. A result of 0 counts as failure, else the loop might never end.
bool WriteAll(int iFd, const char *pb, size_t lCount)
{
    while (lCount > 0) {
        ssize_t lDone = write(iFd, pb, lCount);
        if (lDone < 0 && errno == EINTR) {
            continue;
        }
        if (lDone <= 0) {
            return false;
        }
        pb += lDone;
        lCount -= static_cast<size_t>(lDone);
    }
    return true;
}

/*
 * Opens a file of the restore directory for reading: never through a
 * link, and only a regular file.  -1 with errno ENOENT for a missing file.
 */
int OpenSourceFile(int iDir, const char *pstrName, struct stat *ptStat)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer. The type is then
    // checked with fstat on the descriptor, so the file that is checked is the one that gets read.
    int iFd = openat(iDir, pstrName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0) {
        return -1;
    }
    if (fstat(iFd, ptStat) != 0 || !S_ISREG(ptStat->st_mode)) {
        close(iFd);
        // Set after close, which may change errno itself. CopyFileAt takes ENOENT to mean that the
        // file is absent, so a wrong file type must carry another code.
        errno = EINVAL;
        return -1;
    }
    return iFd;
}

/* Fills the new file of a durable replace from the open source file. */
BooleanT CopyIntoReplacement(int iOut, void *pCookie)
{
    // The cookie is the address of the source descriptor, which stays the property of CopyFileAt;
    // this function only reads it from its current position to the end. A read or write error
    // gives FALSE, so that FileReplace learns the copy is incomplete.
    int iIn = *static_cast<int *>(pCookie);
    std::vector<char> vBuffer(64 * 1024);
    for (;;) {
        ssize_t lRead = read(iIn, vBuffer.data(), vBuffer.size());
        if (lRead < 0 && errno == EINTR) {
            continue;
        }
        if (lRead < 0) {
            return FALSE;
        }
        if (lRead == 0) {
            return TRUE;
        }
        if (!WriteAll(iOut, vBuffer.data(), static_cast<size_t>(lRead))) {
            return FALSE;
        }
    }
}

/*
 * Copies a file of the restore directory to the destination: written to
 * "<destination>.new", flushed and renamed over the destination only when
 * every byte was written.
 */
CopyResultE CopyFileAt(int iDir, const char *pstrName, const std::string &strDestination)
{
    struct stat tStat;
    kt::UniqueFd tSource(OpenSourceFile(iDir, pstrName, &tStat));
    if (tSource.Get() < 0) {
        // Absence is told apart from failure because some of the files are optional, and the
        // callers go on without those.
        if (errno == ENOENT) {
            return CopyResultE::eAbsent;
        }
        TraceMessageInline(1, errno, eTraceLevelAlways, "Restore file %s is not a regular file or cannot be opened: %s",
                           pstrName, strerror(errno));
        return CopyResultE::eFailed;
    }
    int iIn = tSource.Get();
    FileReplaceT tReplace{};
    // The restored file can be read and written by its owner only, whatever mode the source had.
    tReplace.lMode = 0600;
    tReplace.pfnWrite = CopyIntoReplacement;
    tReplace.pCookie = &iIn;
    if (!FileReplace(strDestination.c_str(), &tReplace)) {
        TraceMessageInline(3, errno, eTraceLevelAlways, "Copy of %s to %s failed: %s", pstrName,
                           strDestination.c_str(), strerror(errno));
        return CopyResultE::eFailed;
    }
    return CopyResultE::eCopied;
}

bool HasDotComponent(const std::string &strPath)
{
    size_t lStart = 0;
    // The bound includes the size itself, so the empty part after a closing slash is looked at too
    // and the loop still ends. The path "/tmp/../x" splits into an empty part, "tmp" and "..",
    // which gives true; "/tmp/a..b" has no part that consists of just the dots and gives false.
    while (lStart <= strPath.size()) {
        size_t lEnd = strPath.find('/', lStart);
        if (lEnd == std::string::npos) {
            lEnd = strPath.size();
        }
        std::string strPart = strPath.substr(lStart, lEnd - lStart);
        if (strPart == "." || strPart == "..") {
            return true;
        }
        lStart = lEnd + 1;
    }
    return false;
}

/*
 * Opens the restore directory: an absolute path below the installation's
 * temporary directory, walked one component at a time without following
 * links; the directory itself has mode 0700 and belongs to root or to this
 * process's user.  -1 when any of that fails.
 */
int OpenRestoreDirectory(const char *pstrPath)
{
    // A relative path would depend on the listener's working directory, so it is refused here, as
    // is a null one, before anything is normalized.
    if (pstrPath == nullptr || pstrPath[0] != '/') {
        return -1;
    }
    std::string strPath = TakeString(NormalizePath(pstrPath));
    std::string strTmp = TakeString(NormalizePath(TakeString(FileGetTmpDir()).c_str()));
    // O_NOFOLLOW stops links but not "..", so a path with the right prefix could still climb out
    // of the temporary directory if dot components were let through.
    if (strTmp.empty() || HasDotComponent(strPath)) {
        return -1;
    }
    /* The request may name the temporary directory as configured or as resolved. */
    std::vector<std::string> vRoots = {strTmp};
    // realpath allocates with malloc, so its result goes to free and not to MemFree. When it
    // fails, only the configured name is compared.
    char *pstrReal = realpath(strTmp.c_str(), nullptr);
    if (pstrReal != nullptr) {
        vRoots.push_back(pstrReal);
        free(pstrReal);
    }
    std::string strRest;
    for (const std::string &strRoot : vRoots) {
        // The closing slash makes the comparison end at a whole component: "/tmp/" fits
        // "/tmp/r1/d" and leaves "r1/d", but does not fit "/tmp2/d". The path must also be longer
        // than the prefix, which rules out the temporary directory itself.
        std::string strPrefix = strRoot == "/" ? strRoot : strRoot + "/";
        if (strPath.size() > strPrefix.size() && strPath.compare(0, strPrefix.size(), strPrefix) == 0) {
            strRest = strPath.substr(strPrefix.size());
            break;
        }
    }
    if (strRest.empty()) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Restore directory %s is not inside %s", strPath.c_str(),
                           strTmp.c_str());
        return -1;
    }
    // The walk starts from the configured name even when the resolved one matched, since both lead
    // to the same directory. Links are followed in this first step only.
    kt::UniqueFd tDir(open(strTmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t lStart = 0;
    while (tDir.Get() >= 0 && lStart < strRest.size()) {
        size_t lEnd = strRest.find('/', lStart);
        if (lEnd == std::string::npos) {
            lEnd = strRest.size();
        }
        std::string strPart = strRest.substr(lStart, lEnd - lStart);
        // The argument is evaluated before Reset closes the parent, so openat still has a live
        // descriptor to start from. A component that is missing, is a link or is not a directory
        // gives -1 and ends the loop.
        tDir.Reset(openat(tDir.Get(), strPart.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        lStart = lEnd + 1;
    }
    if (tDir.Get() < 0) {
        TraceMessageInline(11, errno, eTraceLevelAlways, "Cannot open restore directory %s: %s", strPath.c_str(),
                           strerror(errno));
        return -1;
    }
    struct stat tStat;
    // The mask 07777 takes in the set-id and sticky bits, so mode 01700 is refused just as 0755
    // is. The test is made on the open descriptor, so the directory judged is the one the files
    // are later read from.
    if (fstat(tDir.Get(), &tStat) != 0 || !S_ISDIR(tStat.st_mode) || (tStat.st_mode & 07777) != 0700 ||
        (tStat.st_uid != 0 && tStat.st_uid != geteuid())) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Restore directory %s is not private (mode %o, owner %ld)",
                           strPath.c_str(), static_cast<unsigned>(tStat.st_mode & 07777),
                           static_cast<long>(tStat.st_uid));
        return -1;
    }
    // Ownership passes to the caller, which must close the descriptor. On the failing exits above,
    // UniqueFd closes it.
    return tDir.Release();
}

/* Reads and rebuilds GRAK_DB_OBJECTS.dat; lengths are those of the file, bounded. */
bool ReadBackupObjects(int iDir, const char *pstrDir, void **poObject, bool *pbMissing)
{
    *pbMissing = false;
    struct stat tStat;
    kt::UniqueFd tFile(OpenSourceFile(iDir, KT_DB_OBJECTS_FILE, &tStat));
    // The missing flag is set for a failed opening of whatever kind, so also for a link or
    // something that is not a regular file. It tells the caller that the failure has already been
    // traced.
    if (tFile.Get() < 0) {
        TraceMessageInline(20, errno, eTraceLevelAlways, "Failed to stat db objects file %s/%s", pstrDir,
                           KT_DB_OBJECTS_FILE);
        *pbMissing = true;
        return false;
    }
    // The size is checked before it is used to allocate, so an oversized file cannot make the
    // listener reserve that much memory, and an empty one never reaches the rebuild.
    if (tStat.st_size <= 0 || tStat.st_size > KT_DB_OBJECTS_MAX_SIZE) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "DB objects file of %lld bytes refused",
                           static_cast<long long>(tStat.st_size));
        return false;
    }
    std::vector<ByteT> vData(static_cast<size_t>(tStat.st_size));
    size_t lHave = 0;
    while (lHave < vData.size()) {
        ssize_t lRead = read(tFile.Get(), vData.data() + lHave, vData.size() - lHave);
        if (lRead < 0 && errno == EINTR) {
            continue;
        }
        // The end of the file before the size fstat gave means that it became shorter in the
        // meantime; objects cut off like this are not rebuilt.
        if (lRead <= 0) {
            TraceMessageInline(22, errno, eTraceLevelAlways, "DB objects file ended after %zu bytes", lHave);
            return false;
        }
        lHave += static_cast<size_t>(lRead);
    }
    // A rebuild that reports success but yields no object counts as failure. The type of the
    // object is not checked here; that is left to the caller.
    return ObjReconstructFromMemory(poObject, vData.data(), static_cast<long>(vData.size())) && *poObject != nullptr;
}

/* ---- Relationship matching ---------------------------------------------------------- */

bool SameRelationship(const KtHulmS *ptA, const KtHulmS *ptB)
{
    // The system name is compared without regard to case, while both paths must match exactly.
    // With equal primary paths, Sec1 with /vol/a is the same relationship as sec1 with /vol/a, but
    // not as sec1 with /vol/A.
    return strcasecmp(ptA->strSecondarySystem, ptB->strSecondarySystem) == 0 &&
           strcmp(ptA->strSecondaryPath, ptB->strSecondaryPath) == 0 &&
           strcmp(ptA->strPrimaryPath, ptB->strPrimaryPath) == 0;
}

/*
 * The id the saved relationship is restored under: a stored row of the
 * same relationship, else its saved id when that is free, else a new id.
 * FALSE when the table cannot be searched.
 */
bool ChooseHulmId(const KtHulmS *ptSaved, long *plId)
{
    // The table is walked, not just searched for the saved id, because the same relationship may
    // be stored under a different one.
    Cursor tCursor(goHulmTable, "Id");
    if (!tCursor || !IndxCursorBOI(tCursor.Get())) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Failed to get Hulm table cursor");
        return false;
    }
    bool bSavedIdTaken = false;
    IndxCursorResultE eResult;
    for (eResult = IndxNextKey(tCursor.Get()); OnKey(eResult); eResult = IndxNextKey(tCursor.Get())) {
        Held<KtHulmS> oHulm;
        if (!KtDbGetRowAtCursor(oHulm.Out(), tCursor.Get(), KT_HULM_MAGIC)) {
            continue;
        }
        if (SameRelationship(oHulm.Get(), ptSaved)) {
            TraceMessageInline(31, 0, eTraceLevelVerbose, "Saved Hulm %ld is stored Hulm %ld",
                               static_cast<long>(ptSaved->lId), static_cast<long>(oHulm->lId));
            *plId = oHulm->lId;
            return true;
        }
        // A saved id found on another relationship does not end the walk, since the matching row
        // may still follow. With saved id 5, where row 5 is another relationship and row 9 the
        // same one, the result is 9; without row 9 it is a new id.
        bSavedIdTaken = bSavedIdTaken || oHulm->lId == ptSaved->lId;
    }
    // After a broken walk a stored row of the same relationship could have been overlooked and
    // would then exist twice, so no id is chosen.
    if (eResult == eIndxCursorResultIndexDamaged) {
        TraceMessageInline(33, IndxError(), eTraceLevelAlways, "The Hulm table's index is damaged");
        return false;
    }
    if (!bSavedIdTaken) {
        /* A row that could not be read still holds its id. */
        Cursor tId(goHulmTable, "Id");
        // A cursor that cannot be made counts as a taken id. Drawing a new id then writes over no
        // row, whereas using the saved one in doubt could.
        bSavedIdTaken = !tId || IndxFindKey(tId.Get(), ptSaved->lId, nullptr) == eIndxCursorResultKeyExists;
    }
    if (!bSavedIdTaken) {
        *plId = ptSaved->lId;
        return true;
    }
    *plId = IndxNextId(goHulmTable);
    TraceMessageInline(32, 0, eTraceLevelAlways, "Hulm id %ld belongs to another relationship, restoring as Hulm %ld",
                       static_cast<long>(ptSaved->lId), *plId);
    // The row fields that receive this id are 32 bits wide, so a larger number would be changed by
    // the cast. Zero and negative numbers are refused as ids.
    return *plId > 0 && *plId <= INT32_MAX;
}

/* Points a last-history item of the extension at the restored history row. */
void PointLastHistory(ListO oExtension, long lHistoryId)
{
    void *oItem = nullptr;
    // The item is changed in place, so the extension held by the caller carries the new id. The
    // magic is checked before the cast, and the reference obtained here is given back whether or
    // not the check passes.
    if (oExtension != nullptr && ListGetExtensionItem(&oItem, oExtension, KT_HULM_LAST_HISTORY_MAGIC)) {
        if (KtRecCheck(oItem, KT_HULM_LAST_HISTORY_MAGIC)) {
            static_cast<KtHulmLastHistoryO>(oItem)->lHistoryId = static_cast<int32_t>(lHistoryId);
        }
        ObjRelease(oItem);
    }
}

bool SameSnapshot(const KtHulmHistoryS *ptA, const KtHulmHistoryS *ptB)
{
    // Time down to the microsecond and snapshot id together identify a transfer. The Hulm id is
    // left out because the rows compared here come from a walk of a single relationship.
    return ptA->lSecond == ptB->lSecond && ptA->lMicrosecond == ptB->lMicrosecond && ptA->lSnapId == ptB->lSnapId;
}

/*
 * The first Hulm row, in Id order and other than lExceptHulmId, whose
 * primary path is exactly the path: TRUE with its id.  A table that
 * cannot be walked to its end (a damaged index) counts as one that has
 * such a row, so a restore never goes over a relationship it did not see.
 */
bool PrimaryPathTaken(const char *pstrPrimaryPath, long lExceptHulmId, long *plHulmId)
{
    bool bTaken = false;
    IndxCursorResultE eResult = KtDbForEachHulmWithPath(pstrPrimaryPath, [&](IndxCursorO, KtHulmO oHulm) {
        // The excepted row answers true so that the search goes on, and a second row with the same
        // path is still found.
        if (oHulm->lId == lExceptHulmId) {
            return true;
        }
        if (plHulmId != nullptr) {
            *plHulmId = oHulm->lId;
        }
        bTaken = true;
        return false;
    });
    // Tested before the result code, because a search stopped by the callback returns
    // eIndxCursorResultNoMoreKeys when the map was used and eIndxCursorResultKeyExists when the
    // table was walked.
    if (bTaken) {
        return true;
    }
    if (eResult == eIndxCursorResultInvalidCursor) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "Failed to get Hulm table cursor");
        return false;
    }
    if (eResult == eIndxCursorResultIndexDamaged) {
        TraceMessageInline(52, IndxError(), eTraceLevelAlways, "The Hulm table's index is damaged");
        return true;
    }
    return false;
}

/* A leaf name made by FileTmpCreateUniqueName: 20 digits, the maker's id in the second five. */
bool UniqueNameOfMaker(const std::string &strName, long lMaker)
{
    // The digit test comes first, so std::stol is given nothing but digits and cannot throw. In
    // 17000042310000000001 the characters at positions 5 to 9 are 04231, which match maker 4231;
    // the leading zero makes no difference.
    if (strName.size() != FILE_TMP_UNIQUE_NAME_LENGTH ||
        strName.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return lMaker > 0 && std::stol(strName.substr(5, 5)) == lMaker;
}

// Lets a check store its reason and leave with false in a single return statement.
bool Failed(std::string *pstrError, const char *pstrText)
{
    *pstrError = pstrText;
    return false;
}

} // namespace

void KtDbBackupSetSessionHooks(const KtDbBackupSessionHooksS *ptHooks)
{
    // The struct is copied, so the caller's own may go away afterwards, but whatever pCookie
    // points to must stay valid for as long as the hooks are set. Null takes the hooks out again.
    gtHooks = ptHooks != nullptr ? *ptHooks : KtDbBackupSessionHooksS{};
}

/* ---- Database backup ----------------------------------------------------------------------- */

namespace {

/* The rows of the backup session's transfer for the request; *pstrError says why not. */
bool FindBackupInfo(MsgMessageO oMessage, KtDBBackupInfoO *poInfo, std::string *pstrError)
{
    // The session decides which history row is used: its id comes from the hook, and the values in
    // the request must then agree with that row. The Held variables release whatever has been read
    // when a later check fails.
    Held<KtDBBackupInfoRequestS> oRequest;
    long lType = 0;
    long lHistoryId = 0;
    Held<KtHulmHistoryS> oHistory;
    Held<KtHulmS> oHulm;
    if (!MsgIsFromLocalMachine(oMessage)) {
        return Failed(pstrError, "DB backup request message not from local machine");
    }
    if (!KtRecGetMessageObject(oRequest.Out(), oMessage, KT_DBBACKUP_INFO_REQUEST_MAGIC)) {
        return Failed(pstrError, "Db backup, invalid backup request object");
    }
    TraceMessageInline(41, 0, eTraceLevelVerbose,
                       "Got database backup request, HulmId: %ld, second: %ld, microsecond: %ld, snapid: %ld.",
                       static_cast<long>(oRequest->lHulmId), static_cast<long>(oRequest->lSecond),
                       static_cast<long>(oRequest->lMicrosecond), static_cast<long>(oRequest->lSnapId));
    long lSessionHulmId = 0;
    if (gtHooks.pfnFindSession == nullptr ||
        !gtHooks.pfnFindSession(gtHooks.pCookie, oMessage, &lType, &lHistoryId, &lSessionHulmId)) {
        return Failed(pstrError, "DB backup, failed to find backup session");
    }
    KtListenerDisplayHulm();
    KtListenerDisplayHulmHistory();
    KtListenerDisplayHulmRestart();
    // The hook may find a session of another type, whose history id must not be used for a backup
    // copy.
    if (lType != KT_HULM_REQUEST_BACKUP) {
        return Failed(pstrError, "DB backup request for wrong session type");
    }
    {
        Cursor tCursor(goHulmHistoryTable, "Id");
        if (!tCursor) {
            return Failed(pstrError, "DB backup unable to index into backup history records");
        }
        // An id of 0 or less is refused without a lookup. Finding the key and reading the row are
        // separate steps, since a key can exist whose row cannot be read.
        if (lHistoryId <= 0 || IndxFindKey(tCursor.Get(), lHistoryId, nullptr) != eIndxCursorResultKeyExists) {
            return Failed(pstrError, "DB backup request, failed to get history record");
        }
        if (!KtDbGetRowAtCursor(oHistory.Out(), tCursor.Get(), KT_HULM_HISTORY_MAGIC)) {
            return Failed(pstrError, "DB backup request, error finding history record");
        }
    }
    /* The rows must be of one transfer of the relationship asked for. */
    if (oHistory->lSecond != oRequest->lSecond || oHistory->lMicrosecond != oRequest->lMicrosecond ||
        oHistory->lSnapId != oRequest->lSnapId || oHistory->lHulmId != oRequest->lHulmId) {
        return Failed(pstrError, "DB backup, wrong history record");
    }
    /* Only this copy is marked; the stored row keeps its time. */
    oHistory->lBackupTime = static_cast<int32_t>(KT_BACKUP_TIME_DB_BACKUP_COPY);
    {
        Cursor tCursor(goHulmTable, "Id");
        if (!tCursor) {
            return Failed(pstrError, "DB backup failed to index Hulm record");
        }
        if (oRequest->lHulmId <= 0 ||
            IndxFindKey(tCursor.Get(), oRequest->lHulmId, nullptr) != eIndxCursorResultKeyExists) {
            return Failed(pstrError, "DB backup failed to find Hulm record");
        }
        if (!KtDbGetRowAtCursor(oHulm.Out(), tCursor.Get(), KT_HULM_MAGIC)) {
            return Failed(pstrError, "DB backup failed to get Hulm record");
        }
    }
    /*
     * The copy comes back only from a replica whose transfer ended, and the
     * end of every transfer of the agent sets the changed-files flag: the
     * copy carries it already, else the first update after a restore of the
     * database would send again every file changed only in its status.
     */
    KtHulmSetFixFlag(oHulm.Get(), KT_BUG181161_CHANGED_FILES_FIX_MAGIC, TRUE);
    auto *ptInfo = static_cast<KtDBBackupInfoO>(KtRecNew(KT_DBBACKUP_INFO_MAGIC));
    if (ptInfo == nullptr) {
        return Failed(pstrError, "DB backup, no memory for the backup info");
    }
    // Release hands both references over to the info object. Up to this point the Held variables
    // own the rows and free them on the early returns.
    ptInfo->oHulm = oHulm.Release();
    ptInfo->oHistory = oHistory.Release();
    TraceMessageInline(42, 0, eTraceLevelVerbose, "Got all DB copmponents.");
    *poInfo = ptInfo;
    return true;
}

} // namespace

MsgWaitResultE KtListenerDBBackupRequest(MsgMessageO oMessage, void *)
{
    Held<KtDBBackupInfoReplyS> oReply(static_cast<KtDBBackupInfoReplyO>(KtRecNew(KT_DBBACKUP_INFO_REPLY_MAGIC)));
    // With no reply object there is nothing to send, so the request ends with a trace only.
    if (oReply.Get() == nullptr) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "No memory for the DB backup reply");
        return eMsgWaitResultHandled;
    }
    std::string strError;
    KtDBBackupInfoO ptInfo = nullptr;
    // The info object is handed to the reply and for that reason is not released here. On failure
    // the reply is still sent, without the info, so that the sender gets an answer; the reason
    // itself goes to the trace and the product log.
    if (FindBackupInfo(oMessage, &ptInfo, &strError)) {
        oReply->oBackupInfo = ptInfo;
        oReply->bSuccess = TRUE;
    } else {
        TraceMessageInline(43, 0, eTraceLevelAlways, "%s", strError.c_str());
        KtListenerProductLog(eKtLogLevelError, strError.c_str());
    }
    if (!KtListenerReply(oMessage, KT_DBBACKUP_INFO_REPLY_MSG, oReply.Get())) {
        TraceMessageInline(44, 0, eTraceLevelAlways, "Failed to send the DB backup reply");
    }
    return eMsgWaitResultHandled;
}

/* ---- Database restore ----------------------------------------------------------------------- */

BooleanT KtListenerPrimaryPathExists(const char *pstrPrimaryPath, long *plHulmId)
{
    if (pstrPrimaryPath == nullptr) {
        TraceMessageInline(50, 0, eTraceLevelAlways, "Invalid primary path");
        return FALSE;
    }
    // An exception of 0 leaves out no row with a positive id. When a damaged index makes the path
    // count as taken, the result is TRUE but *plHulmId is not written.
    return PrimaryPathTaken(pstrPrimaryPath, 0, plHulmId) ? TRUE : FALSE;
}

// Takes the same arguments as the pfnSenderMadeDirectory hook is called with, hence the unused
// first one. The evidence is the name alone: the last component must carry the sender's process id
// where UniqueNameOfMaker looks for it. Nothing is looked up on disk; owner and mode are checked
// by OpenRestoreDirectory.
BooleanT KtListenerDirectoryOfSender(void *, MsgMessageO oMessage, const char *pstrDir)
{
    MsgAddressO oSender = nullptr;
    if (pstrDir == nullptr || !MsgIsFromLocalMachine(oMessage) || !MsgGetSource(&oSender, oMessage)) {
        return FALSE;
    }
    long lSender = static_cast<long>(MsgGetProcessId(oSender));
    // The address is released only after the process id has been read from it.
    ObjRelease(oSender);
    std::string strDir = TakeString(NormalizePath(pstrDir));
    size_t lSlash = strDir.rfind('/');
    std::string strLeaf = lSlash == std::string::npos ? strDir : strDir.substr(lSlash + 1);
    if (!UniqueNameOfMaker(strLeaf, lSender)) {
        TraceMessageInline(53, 0, eTraceLevelAlways, "Restore directory %s was not made by process %ld",
                           strDir.c_str(), lSender);
        return FALSE;
    }
    return TRUE;
}

// Copies an optional file. Absence counts as success, so TRUE does not prove that the destination
// exists. The suffix is joined directly to the base: /db/12 and .x give /db/12.x.
BooleanT KtRestoreFile(int iDir, const char *pstrSourceName, const char *pstrSuffix, const char *pstrDestinationBase)
{
    if (pstrSourceName == nullptr || pstrSuffix == nullptr || pstrDestinationBase == nullptr) {
        return FALSE;
    }
    std::string strDestination = std::string(pstrDestinationBase) + pstrSuffix;
    switch (CopyFileAt(iDir, pstrSourceName, strDestination)) {
    case CopyResultE::eAbsent:
        TraceMessageInline(60, 0, eTraceLevelVerbose, "No multi folder file");
        return TRUE;
    case CopyResultE::eCopied:
        return TRUE;
    case CopyResultE::eFailed:
        break;
    }
    TraceMessageInline(61, 0, eTraceLevelAlways, "Failed to copy %s to %s", pstrSourceName, strDestination.c_str());
    KtListenerProductLog(eKtLogLevelError, (std::string("Database restore, failed to restore ") + pstrSuffix).c_str());
    return FALSE;
}

BooleanT KtListenerDBRestoreCopyFiles(int iDir, const char *pstrDir, long lHistoryId)
{
    // The path of the history record serves as the base name, and the other files get that name
    // plus a suffix. The row must therefore have its id before its files can be placed.
    char *pstrRecord = nullptr;
    if (goHulmHistoryTable == nullptr || !IndxGetFilePath(&pstrRecord, goHulmHistoryTable, lHistoryId)) {
        TraceMessageInline(70, 0, eTraceLevelAlways, "No file path for history record %ld", lHistoryId);
        return FALSE;
    }
    std::string strBase = TakeString(pstrRecord);
    const char *pstrFrom = pstrDir != nullptr ? pstrDir : "";

    /* The history file itself is required; without it nothing else is worth copying. */
    switch (CopyFileAt(iDir, KT_DB_HISTORY_FILE, strBase)) {
    case CopyResultE::eCopied:
        break;
    case CopyResultE::eAbsent:
        TraceMessageInline(71, 0, eTraceLevelAlways, "Root history restore file does not exist");
        return FALSE;
    case CopyResultE::eFailed:
        TraceMessageInline(72, 0, eTraceLevelAlways, "Failed to copy base history file from %s/%s to %s", pstrFrom,
                           KT_DB_HISTORY_FILE, strBase.c_str());
        KtListenerProductLog(eKtLogLevelError, "Database restore, failed to restore history file");
        return FALSE;
    }

    std::string strBli = strBase + KT_DB_BLI_SUFFIX;
    // Neither the absence of this file nor a failed copy changes the result; a failure is only
    // traced and logged.
    switch (CopyFileAt(iDir, KT_DB_BLI_FILE, strBli)) {
    case CopyResultE::eCopied:
        break;
    case CopyResultE::eAbsent:
        TraceMessageInline(73, 0, eTraceLevelVerbose, "No bli file");
        break;
    case CopyResultE::eFailed:
        TraceMessageInline(74, 0, eTraceLevelAlways, "Failed to copy old bli file %s/%s to %s", pstrFrom,
                           KT_DB_BLI_FILE, strBli.c_str());
        KtListenerProductLog(eKtLogLevelError, "Database restore, failed to restore BLI");
        break;
    }

    // From here on only a failed copy of the system state file turns the result to FALSE. The
    // files after it are tried even then, so one failure does not hold them back.
    BooleanT bResult = TRUE;
    std::string strState = strBase + KT_DB_SYS_STATE_SUFFIX;
    switch (CopyFileAt(iDir, KT_DB_SYS_STATE_FILE, strState)) {
    case CopyResultE::eCopied:
        break;
    case CopyResultE::eAbsent:
        TraceMessageInline(75, 0, eTraceLevelVerbose, "No system state file");
        break;
    case CopyResultE::eFailed:
        TraceMessageInline(76, 0, eTraceLevelAlways, "Failed to copy old systemstate file %s/%s to %s", pstrFrom,
                           KT_DB_SYS_STATE_FILE, strState.c_str());
        KtListenerProductLog(eKtLogLevelError, "Database restore, failed to restore Systemstate");
        bResult = FALSE;
        break;
    }

    // The volume file is tried when the folder file was copied or absent, and left out when
    // copying the folder file failed. Neither outcome enters bResult; KtRestoreFile logs a failure
    // itself.
    if (KtRestoreFile(iDir, KT_DB_MULTI_FOLDER_FILE, KT_DB_MULTI_FOLDER_SUFFIX, strBase.c_str())) {
        KtRestoreFile(iDir, KT_DB_MULTI_VOLUME_FILE, KT_DB_MULTI_VOLUME_SUFFIX, strBase.c_str());
    }
    return bResult;
}

// The row is added before the files are copied, because its new id determines where they go. Each
// call that gets this far adds another row, so FALSE can mean that a row now exists without its
// full set of files, and a caller that tries again must allow for that.
BooleanT KtListenerDBRestoreHistoryAndFiles(KtHulmHistoryO oHistory, int iDir, const char *pstrDir,
                                            long *plHistoryId)
{
    long lNewId = 0;
    BooleanT bOk = FALSE;
    if (!KtRecCheck(oHistory, KT_HULM_HISTORY_MAGIC) || goHulmHistoryTable == nullptr ||
        !IndxAddObjectToTable(&lNewId, goHulmHistoryTable, oHistory)) {
        TraceMessageInline(80, IndxError(), eTraceLevelAlways, "Failed to add history record to database");
    } else if (!KtListenerDBRestoreCopyFiles(iDir, pstrDir, lNewId)) {
        /* The row stays: its files may be sent again by a later restore. */
        TraceMessageInline(81, 0, eTraceLevelAlways, "Failed to copy history files");
    } else {
        TraceMessageInline(82, 0, eTraceLevelVerbose, "Restored history record %ld of Hulm %ld", lNewId,
                           static_cast<long>(oHistory->lHulmId));
        bOk = TRUE;
    }
    // The new id is handed out only when the row and its files are both in place.
    if (!bOk) {
        KtListenerProductLog(eKtLogLevelInformation, "Failed to restore database history and files.");
    } else if (plHistoryId != nullptr) {
        *plHistoryId = lNewId;
    }
    return bOk;
}

// Collects the relationship's rows and then judges each by the first rule that fits. A row of the
// same snapshot takes the files itself, a softlocked row is kept, a checkpoint row without expiry
// date is deleted, and the first other row is replaced by the saved one. If nothing was tried, the
// saved row is added. The saved row must already carry the Hulm id it is to be restored under,
// since the walk uses that id.
BooleanT KtListenerDBRestoreHistory(KtDBBackupInfoO oInfo, int iDir, const char *pstrDir, long *plHistoryId,
                                    long lSessionHistoryId)
{
    if (!KtRecCheck(oInfo, KT_DBBACKUP_INFO_MAGIC) || !KtRecCheck(oInfo->oHistory, KT_HULM_HISTORY_MAGIC)) {
        return FALSE;
    }
    auto *ptSaved = static_cast<KtHulmHistoryO>(oInfo->oHistory);
    long lHulmId = ptSaved->lHulmId;

    /* The relationship's rows first, so that adding and deleting never disturbs the walk. */
    struct RowS {
        long lId;
        KtHulmHistoryS tValues;
        bool bSoftlocked;
    };
    std::vector<RowS> vRows;
    {
        Cursor tCursor(goHulmHistoryTable, "HulmId");
        if (!tCursor) {
            TraceMessageInline(90, 0, eTraceLevelAlways, "Failed to create a HulmId cursor to HulmHistoryTable");
            return FALSE;
        }
        VisitHistoryOfHulm(tCursor.Get(), lHulmId, [&](KtHulmHistoryO oRow) {
            // The row of the sender's own session is left out, so it is neither used as a target
            // nor deleted.
            if (oRow->lId != lSessionHistoryId) {
                // The softlock is looked up now, while the complete row with its extension is at
                // hand.
                RowS tRow{oRow->lId, *oRow, KtListenerHulmHistorySoftlocked(oRow) != FALSE};
                // The struct copy shares the extension pointer without holding a reference to it,
                // so the pointer is cleared before it can outlive the row.
                tRow.tValues.oExtension = nullptr;
                vRows.push_back(tRow);
            }
            return true;
        });
        /* Part of the relationship's rows is no base to replace or keep rows on. */
        if (IndxError() == INDX_ERROR_INDEX_DAMAGED) {
            TraceMessageInline(95, IndxError(), eTraceLevelAlways, "The HulmHistory table's index is damaged");
            return FALSE;
        }
    }

    bool bRestored = false;
    // Set as soon as a restore is attempted, even if it fails. A failed attempt may already have
    // added a row, and the step after the loop must not add one more.
    bool bTried = false;
    long lRestoredId = 0;
    for (const RowS &tRow : vRows) {
        // Once something has been restored, a further row of the same snapshot is judged by the
        // rules below. If copying into a matching row fails, the loop goes on and a later row with
        // other values may still be replaced.
        if (!bRestored && SameSnapshot(&tRow.tValues, ptSaved)) {
            TraceMessageInline(91, 0, eTraceLevelVerbose, "Attempt to restore identical DB history record");
            bTried = true;
            if (KtListenerDBRestoreCopyFiles(iDir, pstrDir, tRow.lId)) {
                bRestored = true;
                lRestoredId = tRow.lId;
            }
            continue;
        }
        if (tRow.bSoftlocked) {
            /* A softlock protects a snapshot somewhere else: its row stays. */
            TraceMessageInline(92, 0, eTraceLevelVerbose, "History record %ld is softlocked, kept", tRow.lId);
            continue;
        }
        TraceMessageInline(93, 0, eTraceLevelVerbose, "Found DB history record with different values");
        // Such rows are deleted whether or not a restore has succeeded, and they do not set
        // bTried. With a single checkpoint row in the table, that row is deleted and the saved one
        // is added after the loop.
        if (tRow.tValues.lExpireDate == 0 && tRow.tValues.lBackupTime == KT_BACKUP_TIME_CHECKPOINT) {
            KtListenerHulmHistoryDeleteById(tRow.lId, FALSE);
        } else if (!bRestored) {
            bTried = true;
            long lNewId = 0;
            // The old row is deleted only after the new row and its files are complete, so a
            // failure leaves it in place. Of two rows A and B that both fall under this rule, A is
            // replaced and B then stays, because bRestored is set.
            if (KtListenerDBRestoreHistoryAndFiles(ptSaved, iDir, pstrDir, &lNewId)) {
                bRestored = true;
                lRestoredId = lNewId;
                KtListenerHulmHistoryDeleteById(tRow.lId, TRUE);
            } else {
                TraceMessageInline(94, 0, eTraceLevelAlways, "Failed to restore history");
            }
        }
    }
    // True when the relationship had no rows, or only softlocked and checkpoint ones.
    if (!bRestored && !bTried) {
        long lNewId = 0;
        if (KtListenerDBRestoreHistoryAndFiles(ptSaved, iDir, pstrDir, &lNewId)) {
            bRestored = true;
            lRestoredId = lNewId;
        }
    }
    if (bRestored && plHistoryId != nullptr) {
        *plHistoryId = lRestoredId;
    }
    return bRestored ? TRUE : FALSE;
}

// Writes the Hulm row under the id already set in the saved object, either as a new record or over
// the stored one. It has to run after the history restore, which supplies lRestoredHistoryId.
BooleanT KtListenerDBRestoreHulm(KtDBBackupInfoO oInfo, long lRestoredHistoryId)
{
    if (!KtRecCheck(oInfo, KT_DBBACKUP_INFO_MAGIC) || !KtRecCheck(oInfo->oHulm, KT_HULM_MAGIC)) {
        TraceMessageInline(100, 0, eTraceLevelAlways, "Invalid args");
        return FALSE;
    }
    auto *ptSaved = static_cast<KtHulmO>(oInfo->oHulm);
    // Done before the two cases part, because both of them write this extension to the table.
    PointLastHistory(ptSaved->oExtension, lRestoredHistoryId);
    Cursor tCursor(goHulmTable, "Id");
    if (!tCursor) {
        TraceMessageInline(101, 0, eTraceLevelAlways, "Failed to get Hulm table cursor");
        return FALSE;
    }
    if (IndxFindKey(tCursor.Get(), ptSaved->lId, nullptr) != eIndxCursorResultKeyExists) {
        TraceMessageInline(102, 0, eTraceLevelVerbose, "No existing Hulm record");
        DbRecordO oRecord = nullptr;
        // The record is stored under the given id and not a fresh one, since the restored history
        // row already refers to it. If the conversion fails, nothing is written.
        BooleanT bOk = DbConvertObjectToDbFormat(&oRecord, ptSaved) &&
                       IndxSetRecordInTable(ptSaved->lId, goHulmTable, oRecord);
        ObjRelease(oRecord);
        if (!bOk) {
            TraceMessageInline(103, IndxError(), eTraceLevelAlways, "Failed to restore Hulm");
        }
        return bOk;
    }
    TraceMessageInline(104, 0, eTraceLevelVerbose, "Restore Hulm exists");
    Held<KtHulmS> oStored;
    if (!KtDbGetRowAtCursor(oStored.Out(), tCursor.Get(), KT_HULM_MAGIC)) {
        TraceMessageInline(105, 0, eTraceLevelAlways, "Failed to get Hulm record");
        return FALSE;
    }
    // Only the fields assigned from here on are taken from the saved row; whatever else the stored
    // row holds is written back as it was.
    oStored->lNextSnapId = ptSaved->lNextSnapId;
    oStored->lRootInode = ptSaved->lRootInode;
    oStored->lRootGeneration = ptSaved->lRootGeneration;
    oStored->lFsId = ptSaved->lFsId;
    // Both sides are the same struct type, so copying by the size of the destination array cannot
    // run past the source array either, and the terminator comes along with the text.
    memcpy(oStored->strSecondarySystem, ptSaved->strSecondarySystem, sizeof oStored->strSecondarySystem);
    memcpy(oStored->strSecondaryPath, ptSaved->strSecondaryPath, sizeof oStored->strSecondaryPath);
    memcpy(oStored->strPrimaryPath, ptSaved->strPrimaryPath, sizeof oStored->strPrimaryPath);
    // The saved object keeps its own reference, so the shared list needs one more for the stored
    // row. It is taken before the old one is dropped, which keeps the list alive even if both rows
    // hold the same one.
    if (ptSaved->oExtension != nullptr) {
        ObjIncRefCount(ptSaved->oExtension);
    }
    ObjRelease(oStored->oExtension);
    oStored->oExtension = ptSaved->oExtension;
    // The cursor still stands on the row found above, so that row is the one changed.
    if (!IndxModifyObjectAtCursor(tCursor.Get(), oStored.Get())) {
        TraceMessageInline(106, IndxError(), eTraceLevelAlways, "Failed to modify Hulm record");
        return FALSE;
    }
    return TRUE;
}

namespace {

/* The traces and product-log lines of a restore to a primary path that a relationship already has. */
void RefuseRestoreOver(const char *pstrShown, long lExistingId)
{
    // Also used for a request without a path, where pstrShown is "(null)". The id is 0 in that
    // case, and also when a damaged index made the path count as taken.
    TraceMessageInline(114, 0, eTraceLevelAlways, "Fail DB restore, primary Hulm path exists or is invalid");
    TraceMessageInline(115, 0, eTraceLevelAlways,
                       "Restore transfer to primary path %s, Hulm id %ld. Cannot initialise an existing "
                       "Hulm, i.e. Restore over the top of it!",
                       pstrShown, lExistingId);
    KtListenerProductLog(eKtLogLevelError, "Invalid Hulm/Snapshot requested");
    KtListenerProductLog(eKtLogLevelError, "Directory in wrong phase");
    KtListenerProductLog(eKtLogLevelError,
                         "If you need to restore more than once to the same location on a primary storage "
                         "system, you must first use the ketterow release command, as follows, to delete "
                         "the previously restored data and its associated records in the Grak Database so "
                         "that a subsequent restore to the same location can occur:");
    KtListenerProductLog(eKtLogLevelError, "ketterow release restored_pathname secondary:secondary_hulm");
    std::string strLine = std::string("Restore transfer to :") + pstrShown + ". Cannot initialize existing Hulm.";
    KtListenerProductLog(eKtLogLevelError, strLine.c_str());
}

/*
 * The restore of one saved relationship: the request checked, the saved
 * rows read from the sender's directory, given a relationship id and
 * written with their files.  Every failure is traced where it is found.
 */
bool RestoreDatabase(MsgMessageO oMessage)
{
    // The checks come first and no row is written before KtListenerDBRestoreHistory, so a refusal
    // up to that call leaves the stored rows as they were.
    Held<KtDBRestoreRequestS> oRequest;
    Held<KtDBBackupInfoS> oInfo;
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(111, 0, eTraceLevelAlways, "Message not from local machine");
        return false;
    }
    if (!KtRecGetMessageObject(oRequest.Out(), oMessage, KT_DBRESTORE_REQUEST_MAGIC)) {
        TraceMessageInline(112, 0, eTraceLevelAlways, "Failed to get DB restore request object");
        return false;
    }
    /* No session is needed; a restore session of the sender's own has rows that are its own. */
    long lType = 0;
    long lOwnHistoryId = 0;
    long lOwnHulmId = 0;
    bool bOwnSession = gtHooks.pfnFindSession != nullptr &&
                       gtHooks.pfnFindSession(gtHooks.pCookie, oMessage, &lType, &lOwnHistoryId, &lOwnHulmId) &&
                       lType == KT_HULM_REQUEST_RESTORE;
    // The hook may have filled in the ids of a session of another type. Setting them to 0 keeps
    // those rows from being left out of the path check and the history walk.
    if (!bOwnSession) {
        lOwnHistoryId = 0;
        lOwnHulmId = 0;
    }
    const char *pstrPrimary = oRequest->pstrPrimaryPath;
    long lExistingId = 0;
    // The Hulm row of the sender's own restore session may already have this path. It is excepted,
    // or the session would block its own restore.
    if (pstrPrimary == nullptr || PrimaryPathTaken(pstrPrimary, lOwnHulmId, &lExistingId)) {
        RefuseRestoreOver(pstrPrimary != nullptr ? pstrPrimary : "(null)", lExistingId);
        return false;
    }
    const char *pstrDir = oRequest->pstrPathToDir;
    const char *pstrDirShown = pstrDir != nullptr ? pstrDir : "(null)";
    // From here on the files are reached through this descriptor. The path text serves the sender
    // check and the traces, so a rename of the directory does not lead the later reads elsewhere.
    kt::UniqueFd tDir(OpenRestoreDirectory(pstrDir));
    /* Only a directory the sender made: no process hands over what another one unpacked. */
    bool bDirOk = tDir.Get() >= 0 &&
                  (gtHooks.pfnSenderMadeDirectory == nullptr ||
                   gtHooks.pfnSenderMadeDirectory(gtHooks.pCookie, oMessage,
                                                  TakeString(NormalizePath(pstrDir)).c_str()));
    // A null path already fails in OpenRestoreDirectory, and the short-circuit above then keeps it
    // from reaching NormalizePath.
    if (!bDirOk) {
        TraceMessageInline(116, 0, eTraceLevelAlways, "Invalid database restore source path %s", pstrDirShown);
        return false;
    }
    bool bMissing = false;
    if (!ReadBackupObjects(tDir.Get(), pstrDirShown, oInfo.Out(), &bMissing)) {
        if (!bMissing) {
            TraceMessageInline(117, 0, eTraceLevelAlways, "Failed to reconstruct DB backup objects");
        }
        return false;
    }
    // The file decides what kind of object is rebuilt, so the outer object is checked before its
    // members are looked at, and each member before it is cast.
    if (!KtRecCheck(oInfo.Get(), KT_DBBACKUP_INFO_MAGIC) || !KtRecCheck(oInfo->oHulm, KT_HULM_MAGIC) ||
        !KtRecCheck(oInfo->oHistory, KT_HULM_HISTORY_MAGIC)) {
        TraceMessageInline(118, 0, eTraceLevelAlways, "Invalid database restore object");
        return false;
    }
    auto *ptHulm = static_cast<KtHulmO>(oInfo->oHulm);
    auto *ptHistory = static_cast<KtHulmHistoryO>(oInfo->oHistory);
    // The two rows must belong together: a history row with Hulm id 8 beside Hulm 5 is refused.
    // This has to be tested before both ids are overwritten below, after which they would agree in
    // any case.
    if (ptHulm->lId <= 0 || ptHistory->lHulmId != ptHulm->lId) {
        TraceMessageInline(119, 0, eTraceLevelAlways, "Invalid database restore object");
        return false;
    }
    // Kept for the closing trace, since the field is about to take the chosen id.
    long lSavedId = ptHulm->lId;
    long lHulmId = 0;
    if (!ChooseHulmId(ptHulm, &lHulmId)) {
        TraceMessageInline(120, 0, eTraceLevelAlways, "Failed to restore DB hulm record");
        return false;
    }
    // The question is put for the chosen id and not the saved one, because that is the
    // relationship about to be written. The message is passed along only when the sender has a
    // restore session of its own.
    if (gtHooks.pfnSessionActive != nullptr &&
        gtHooks.pfnSessionActive(gtHooks.pCookie, lHulmId, bOwnSession ? oMessage : nullptr)) {
        TraceMessageInline(121, 0, eTraceLevelAlways,
                           "Failed to restore DB. Another transfer is active on Hulm id %ld.", lHulmId);
        return false;
    }
    // Both rows get the id before either is written: the history walk and the added history row
    // take it from ptHistory, and the Hulm row is stored under ptHulm->lId. ChooseHulmId gives
    // only ids that fit 32 bits, so the casts lose nothing.
    ptHulm->lId = static_cast<int32_t>(lHulmId);
    ptHistory->lHulmId = static_cast<int32_t>(lHulmId);
    long lHistoryId = 0;
    // The history row goes first, because its id is entered in the last-history item of the Hulm
    // row. If the Hulm step then fails, the history row already written stays.
    if (!KtListenerDBRestoreHistory(oInfo.Get(), tDir.Get(), pstrDirShown, &lHistoryId, lOwnHistoryId)) {
        TraceMessageInline(122, 0, eTraceLevelAlways, "Failed to restore DB history record");
        return false;
    }
    if (!KtListenerDBRestoreHulm(oInfo.Get(), lHistoryId)) {
        TraceMessageInline(123, 0, eTraceLevelAlways, "Failed to restore DB hulm record");
        return false;
    }
    if (lHulmId != lSavedId) {
        TraceMessageInline(126, 0, eTraceLevelAlways, "Saved Hulm id %ld restored as Hulm id %ld", lSavedId,
                           lHulmId);
    }
    TraceMessageInline(124, 0, eTraceLevelAlways, "Successfully restore GRAK database for Hulm id %ld", lHulmId);
    return true;
}

} // namespace

MsgWaitResultE KtListenerDBRestoreRequest(MsgMessageO oMessage, void *)
{
    Held<KtDBRestoreReplyS> oReply(static_cast<KtDBRestoreReplyO>(KtRecNew(KT_DBRESTORE_REPLY_MAGIC)));
    if (oReply.Get() == nullptr) {
        TraceMessageInline(110, 0, eTraceLevelAlways, "No memory for the DB restore reply");
        return eMsgWaitResultHandled;
    }
    // The sender learns the outcome from bSuccess alone; the reason for a failure is found in the
    // traces that RestoreDatabase and its helpers write.
    oReply->bSuccess = RestoreDatabase(oMessage) ? TRUE : FALSE;
    if (oReply->bSuccess) {
        KtListenerProductLog(eKtLogLevelInformation, "Successfully restore database");
    } else {
        KtListenerProductLog(eKtLogLevelError, "Database restore failed");
    }
    if (!KtListenerReply(oMessage, KT_DBBACKUP_RESTORE_REPLY_MSG, oReply.Get())) {
        TraceMessageInline(125, 0, eTraceLevelAlways, "Failed to send the DB restore reply");
    }
    return eMsgWaitResultHandled;
}
