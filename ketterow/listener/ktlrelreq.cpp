/*
 * ktlrelreq.cpp - the relationship request of a transfer server: the kind
 * of transfer (baseline, restart from a checkpoint, incremental update,
 * compare, restore), the relationship row, the history row of the transfer
 * and the session that holds it until the transfer ends.
 *
 * Safety rules kept here beyond the plain steps:
 *   - an update names its relationship by id, and the filer of the request
 *     must be the relationship's own: a relationship is never re-pointed to
 *     another filer by an update;
 *   - a restart reopens only a checkpoint row; while the restarted transfer
 *     runs its row stays stored as a checkpoint, so a listener that stops
 *     meanwhile keeps the restart point;
 *   - checkpoint rows that a running transfer uses are not deleted;
 *   - after a kill order no transfer is admitted.
 */
#include "ktlsession.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg.h"
#include "indxdb.h"
#include "ktdb.h"
#include "ktdbmap.h"
#include "ktlenv.h"
#include "ktlistener.h"
#include "ktthrottle.h"
#include "mem.h"
#include "objwrap.h"
#include "procapi.h"
#include "productlog.h"
#include "strbase.h"
#include "trace.h"

// Answers the request by which a transfer server asks to start a transfer. KtListenerHulmRequest
// checks the message, sorts it by kind and passes it to Baseline, Restart, Update, Compare or
// Restore, which fill in one reply that is sent whether the request succeeded or not. The steps
// build on one another: the relationship row gives the snapshot id, the history row is made or
// reopened with it, and the id of a stored history row gives the index path. The session carries
// the history row and its statistics and is admitted only after that row is in place. Searches of
// goSessions and of the stored history keep a snapshot from being transferred twice.
KT_TRACE_MODULE("KTLRELRQ")

namespace {

// Requests are measured against these limits before their strings go into a row, because Copy cuts
// a longer string short without reporting it.
constexpr size_t kMaxSystem = KT_HULM_SECONDARY_SYSTEM_SIZE - 5; /* 255 */
constexpr size_t kMaxPath = KT_HULM_PATH_SIZE - 5;               /* 1023 */

char *Dup(const char *pstr)
{
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
}

/* A string from NormalizePath, freed at the end of its scope. */
class Normal {
public:
    // The class owns the string, and copying is forbidden because two owners would free it twice.
    // A failed normalization reads as an empty string through Get, so callers need no null test.
    explicit Normal(const char *pstrPath) : m_pstr(NormalizePath(pstrPath)) {}
    ~Normal()
    {
        if (m_pstr != nullptr) {
            MemFree(m_pstr);
        }
    }
    Normal(const Normal &) = delete;
    Normal &operator=(const Normal &) = delete;
    const char *Get() const { return m_pstr != nullptr ? m_pstr : ""; }

private:
    char *m_pstr;
};

void Copy(char *pstrTo, size_t lSize, const char *pstrFrom)
{
    snprintf(pstrTo, lSize, "%s", pstrFrom != nullptr ? pstrFrom : "");
}

// System names are compared without regard to case, and null equals an empty name. Paths go
// through Str or strcmp instead, where case matters.
bool SameSystem(const char *pstrA, const char *pstrB)
{
    return StrCompareNoCase(pstrA != nullptr ? pstrA : "", pstrB != nullptr ? pstrB : "") == 0;
}

bool Str(const char *pstrA, const char *pstrB)
{
    return strcmp(pstrA != nullptr ? pstrA : "", pstrB != nullptr ? pstrB : "") == 0;
}

// The format attribute lets the compiler check the arguments against the format string. A line
// longer than 511 characters is cut.
void Log(long lLevel, const char *pstrFormat, ...) __attribute__((format(printf, 2, 3)));
void Log(long lLevel, const char *pstrFormat, ...)
{
    char acLine[512];
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    vsnprintf(acLine, sizeof acLine, pstrFormat, tArgs);
    va_end(tArgs);
    KtListenerProductLog(lLevel, acLine);
}

// An id of 0 or less means "no row" and gives null. Update relies on this to turn down a request
// that names no base snapshot.
char *HistoryFilePath(long lHistoryId)
{
    char *pstrPath = nullptr;
    if (lHistoryId <= 0 || !IndxGetFilePath(&pstrPath, goHulmHistoryTable, lHistoryId)) {
        return nullptr;
    }
    return pstrPath;
}

/* Walks the history rows of a relationship ("HulmId" index) while fn returns true. */
template <typename Fn> void WalkHistory(long lHulmId, Fn fn)
{
    IndxCursorO oCursor = nullptr;
    if (goHulmHistoryTable == nullptr || !IndxGetFieldCursor(&oCursor, goHulmHistoryTable, "HulmId")) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to create a HulmId cursor to HulmHistoryTable");
        return;
    }
    ObjIntegerO oKey = ObjIntegerNew(lHulmId);
    // Without a key object the result is set to "no more keys", so the loop is skipped and the
    // cursor is still released below.
    IndxCursorResultE eResult = oKey != nullptr ? IndxFindKey(oCursor, 0, oKey) : eIndxCursorResultNoMoreKeys;
    ObjRelease(oKey);
    // A search that finds no exact key does not end the walk by itself; the check of lHulmId on
    // the row decides.
    while (eResult == eIndxCursorResultKeyExists || eResult == eIndxCursorResultKeyNotFound) {
        KtHulmHistoryO oRow = nullptr;
        if (!KtDbGetRowAtCursor(reinterpret_cast<void **>(&oRow), oCursor, KT_HULM_HISTORY_MAGIC)) {
            break;
        }
        // Rows of one relationship lie next to each other in this index, so the first row of
        // another relationship ends the walk.
        bool bMine = oRow->lHulmId == lHulmId;
        bool bGoOn = bMine && fn(oCursor, oRow);
        ObjRelease(oRow);
        if (!bGoOn) {
            break;
        }
        eResult = IndxNextKey(oCursor);
    }
    IndxReleaseCursor(&oCursor);
}

// True when the request names no base snapshot at all. One field that is not zero is enough to
// make it a request with a base.
bool BaseIsZero(const WexRequestS *ptWex)
{
    return ptWex->lBaseSnapId == 0 && ptWex->lBaseSnapCopyCount == 0 && ptWex->lBaseSnapSecond == 0 &&
           ptWex->lBaseSnapMicrosecond == 0;
}

bool FixFlag(KtHulmO oHulm, long lMagic)
{
    void *oItem = nullptr;
    // A missing or malformed item counts as "not fixed", so a relationship without the flag is
    // never reported as having the fix.
    if (!ListGetExtensionItem(&oItem, oHulm->oExtension, lMagic)) {
        return false;
    }
    bool bFixed = KtRecCheck(oItem, lMagic) && static_cast<KtFixFlagO>(oItem)->bFixed;
    ObjRelease(oItem);
    return bFixed;
}

/* The relationship row of that id (a new reference), NULL when missing. */
KtHulmO HulmById(long lId)
{
    void *oHulm = nullptr;
    return goHulmTable != nullptr && KtDbGetRowById(&oHulm, goHulmTable, lId, KT_HULM_MAGIC)
               ? static_cast<KtHulmO>(oHulm)
               : nullptr;
}

/* Session strings of a backup or compare. */
void BackupStrings(KtListenerSessionO oSession, const WexRequestS *ptWex, const char *pstrSource)
{
    oSession->pstrDestinationSystem = Dup(ptWex->pstrFiler);
    oSession->pstrDestinationPath = Dup(ptWex->pstrPath);
    oSession->pstrSourceSystem = Dup(KtListenerLocalMachineName());
    oSession->pstrSourcePath = Dup(pstrSource);
}

/* Appends the session and asks to be told of its process's death. */
void Admit(KtListenerSessionO oSession)
{
    // A refused death notice is only traced, and the session is appended all the same.
    if (!ProcInformOnDeath(oSession->oAddress)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Could not ask for the death notice of process %ld",
                           static_cast<long>(MsgGetProcessId(oSession->oAddress)));
    }
    KtListenerAppendSession(oSession);
}

/* Sets the session's index path from its row; FALSE without one. */
bool TakeIndexPath(KtListenerSessionO oSession)
{
    oSession->pstrIndexPath = HistoryFilePath(oSession->oHistory != nullptr ? oSession->oHistory->lId : 0);
    return oSession->pstrIndexPath != nullptr;
}

void Baseline(KtListenerSessionO oSession, KtHulmRequestO oRequest, WexRequestO oWex, KtHulmReplyO oReply)
{
    Normal tSource(oWex->pstrSource);
    // The FALSE and 0 at the end mark this as no restore, so a relationship created here starts
    // with snapshot 1. On failure KtListenerGetHulm has already put the error into the reply.
    if (!KtListenerGetHulm(oReply, TRUE, tSource.Get(), oWex->pstrFiler, oWex->pstrPath, oRequest->lRootInode,
                           oRequest->lRootGeneration, oRequest->lFsId, FALSE, 0)) {
        return;
    }
    BackupStrings(oSession, oWex, oWex->pstrSource);
    // This needs lHulmId and lSnapId of the reply, which the call above has filled in.
    if (!KtListenerHulmHistoryNew(oSession, oRequest, oReply)) {
        oReply->lError = KT_HULM_ERROR_GENERAL;
        return;
    }
    Admit(oSession);
    // The row just added is marked "in progress" and not "checkpoint", so this removes older
    // restart points only.
    KtListenerDeleteCheckpoints(oReply->lHulmId);
    if (!TakeIndexPath(oSession)) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to generate index path");
        oReply->lError = KT_HULM_ERROR_GENERAL;
        return;
    }
    oReply->lType = KT_HULM_REPLY_BASELINE;
    oReply->pstrIndexPath = Dup(oSession->pstrIndexPath);
    // A baseline reports these flags as set without asking the stored relationship; only a
    // transfer with a base reads the stored flags.
    oReply->bBLIFixed = TRUE;
    oReply->bEncryptionFixed = TRUE;
    oReply->bSparseFixed = TRUE;
    oReply->lError = KT_HULM_ERROR_NONE;
    oReply->bSuccess = TRUE;
}

// Continues a transfer from its checkpoint. The snapshot id of the request is kept and lNextSnapId
// is not advanced, because the interrupted transfer already used that id.
void Restart(KtListenerSessionO oSession, WexRequestO oWex, KtHulmReplyO oReply)
{
    KtHulmO oHulm = HulmById(oWex->lHulmId);
    if (oHulm == nullptr) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Unknown Hulm");
        oReply->lError = KT_HULM_ERROR_NO_RELATIONSHIP;
        return;
    }
    oReply->lHulmId = oWex->lHulmId;
    oReply->lSnapId = oWex->lRestartSnapId;
    oSession->bCheckpointed = TRUE;
    long lBase = 0;
    // A restarted baseline has no base: the lookup then succeeds with 0 and the history path stays
    // unset. A base that is named but not found ends the restart.
    if (!KtListenerHulmHistoryId(&lBase, oWex)) {
        oReply->lError = KT_HULM_ERROR_GENERAL;
        ObjRelease(oHulm);
        return;
    }
    oSession->lBaseHistoryId = static_cast<int32_t>(lBase);
    if (lBase != 0) {
        oReply->pstrHistoryPath = HistoryFilePath(lBase);
        if (oReply->pstrHistoryPath == nullptr) {
            TraceMessageInline(21, 0, eTraceLevelAlways, "Unable to generate history path");
            oReply->lError = KT_HULM_ERROR_GENERAL;
            ObjRelease(oHulm);
            return;
        }
    }
    BackupStrings(oSession, oWex, oWex->pstrSource);
    // Puts the reopened checkpoint row on the session; the index path below comes from the id of
    // that row.
    if (!KtListenerHulmHistoryRestart(oSession, oWex)) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "Unable to initialize history record");
        oReply->lError = KT_HULM_ERROR_GENERAL;
        ObjRelease(oHulm);
        return;
    }
    if (!TakeIndexPath(oSession)) {
        TraceMessageInline(23, 0, eTraceLevelAlways, "Unable to generate index path");
        oReply->lError = KT_HULM_ERROR_GENERAL;
        ObjRelease(oHulm);
        return;
    }
    Admit(oSession);
    // The kind of the interrupted transfer follows from the base. Without one the baseline goes
    // on; with one the update goes on, with the flags stored for the relationship.
    if (BaseIsZero(oWex)) {
        oReply->lType = KT_HULM_REPLY_BASELINE;
        oReply->bBLIFixed = TRUE;
        oReply->bEncryptionFixed = TRUE;
        oReply->bSparseFixed = TRUE;
    } else {
        oReply->lType = KT_HULM_REPLY_UPDATE;
        oReply->bBLIFixed = FALSE;
        oReply->bEncryptionFixed = FALSE;
        KtListenerGetStoredFlags(oReply, oHulm);
    }
    ObjRelease(oHulm);
    oReply->pstrIndexPath = Dup(oSession->pstrIndexPath);
    oReply->lError = KT_HULM_ERROR_NONE;
    oReply->bSuccess = TRUE;
}

// Starts an incremental transfer on an existing relationship. The row is read through a cursor and
// not through HulmById because it is written back at the same place with the next snapshot number.
void Update(KtListenerSessionO oSession, KtHulmRequestO oRequest, WexRequestO oWex, KtHulmReplyO oReply)
{
    if (KtListenerLogSnapIds()) {
        KtListenerProductLog(eKtLogLevelInformation, "==Secondary requested: Hulm Snap Copy     Second   Millisecond");
        Log(eKtLogLevelInformation, "==                     %5ld %4ld %4ld %10ld   %11ld", static_cast<long>(oWex->lHulmId),
            static_cast<long>(oWex->lBaseSnapId), static_cast<long>(oWex->lBaseSnapCopyCount),
            static_cast<long>(oWex->lBaseSnapSecond), static_cast<long>(oWex->lBaseSnapMicrosecond));
    }
    IndxCursorO oCursor = nullptr;
    KtHulmO oHulm = nullptr;
    if (goHulmTable == nullptr || !IndxGetFieldCursor(&oCursor, goHulmTable, "Id")) {
        oReply->lError = KT_HULM_ERROR_GENERAL;
        return;
    }
    // An id of 0 or less is turned down before the search, and only an exact key is accepted, so a
    // neighbouring row cannot be taken by mistake.
    if (oWex->lHulmId <= 0 || IndxFindKey(oCursor, oWex->lHulmId, nullptr) != eIndxCursorResultKeyExists ||
        !KtDbGetRowAtCursor(reinterpret_cast<void **>(&oHulm), oCursor, KT_HULM_MAGIC)) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Unknown Hulm");
        oReply->lError = KT_HULM_ERROR_NO_RELATIONSHIP;
        IndxReleaseCursor(&oCursor);
        return;
    }
    Normal tSource(oWex->pstrSource);
    // Stays true unless the modified row was stored. The branches below set the error only, and
    // the cursor is then released in one place for all of them.
    bool bStop = true;
    // The stored primary path is compared with the normalized form of the requested one, so the
    // spelling of the request does not matter as far as NormalizePath evens it out.
    if (strcmp(tSource.Get(), oHulm->strPrimaryPath) != 0) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Hulm primary path mismatch, Hulm - %s, Request - %s",
                           oHulm->strPrimaryPath, tSource.Get());
        oReply->lError = KT_HULM_ERROR_NO_RELATIONSHIP;
    } else if (!SameSystem(oWex->pstrFiler, oHulm->strSecondarySystem)) {
        /* Only the relationship's own filer may update it; moving it is not done behind the owner's back. */
        TraceMessageInline(32, 0, eTraceLevelAlways, "Hulm filer mismatch, Hulm - %s, Request - %s",
                           oHulm->strSecondarySystem, oWex->pstrFiler != nullptr ? oWex->pstrFiler : "(null)");
        oReply->lError = KT_HULM_ERROR_NO_RELATIONSHIP;
    } else if (oWex->pstrPath == nullptr || strlen(oWex->pstrPath) > kMaxPath ||
               strlen(oWex->pstrFiler) > kMaxSystem) {
        oReply->lError = KT_HULM_ERROR_TOO_LONG;
    } else {
        oReply->lHulmId = oHulm->lId;
        // Takes the next number for this transfer. With lNextSnapId at 7 the reply gets 7 and the
        // row is stored with 8. A later failure does not give the number back, which leaves a gap
        // but never uses an id twice.
        oReply->lSnapId = oHulm->lNextSnapId;
        oHulm->lNextSnapId++;
        // The system name can change in case only, since SameSystem accepted it above; the
        // secondary path may change to what the request says.
        Copy(oHulm->strSecondarySystem, sizeof oHulm->strSecondarySystem, oWex->pstrFiler);
        Copy(oHulm->strSecondaryPath, sizeof oHulm->strSecondaryPath, oWex->pstrPath);
        if (!IndxModifyObjectAtCursor(oCursor, oHulm)) {
            TraceMessageInline(33, IndxError(), eTraceLevelAlways, "Failed to modify Hulm record");
            oReply->lError = KT_HULM_ERROR_GENERAL;
        } else {
            bStop = false;
        }
    }
    IndxReleaseCursor(&oCursor);
    if (bStop) {
        ObjRelease(oHulm);
        return;
    }
    long lBase = 0;
    char *pstrBasePath = nullptr;
    // An update needs a real base. A request with all base fields 0 passes the lookup with id 0,
    // but HistoryFilePath gives null for 0 and the request ends here.
    if (!KtListenerHulmHistoryId(&lBase, oWex) || (pstrBasePath = HistoryFilePath(lBase)) == nullptr) {
        TraceMessageInline(34, 0, eTraceLevelAlways, "Unable to generate history path");
        oReply->lError = KT_HULM_ERROR_GENERAL;
        ObjRelease(oHulm);
        return;
    }
    oSession->lBaseHistoryId = static_cast<int32_t>(lBase);
    oReply->pstrHistoryPath = pstrBasePath;
    BackupStrings(oSession, oWex, tSource.Get());
    if (!KtListenerHulmHistoryNew(oSession, oRequest, oReply)) {
        TraceMessageInline(35, 0, eTraceLevelAlways, "Unable to generate new history record");
        oReply->lError = KT_HULM_ERROR_GENERAL;
        ObjRelease(oHulm);
        return;
    }
    if (!TakeIndexPath(oSession)) {
        TraceMessageInline(36, 0, eTraceLevelAlways, "Unable to generate index path");
        oReply->lError = KT_HULM_ERROR_GENERAL;
        // The new history row is already in the table while the session is not admitted yet, so no
        // running transfer would ever finish the row; it is deleted again.
        KtListenerHulmHistoryDeleteById(oSession->oHistory->lId, TRUE);
        ObjRelease(oHulm);
        return;
    }
    // Done only after the last step that can turn the update down, so a failed update leaves the
    // old restart points in place.
    KtListenerDeleteCheckpoints(oHulm->lId);
    Admit(oSession);
    oReply->lType = KT_HULM_REPLY_UPDATE;
    oReply->pstrIndexPath = Dup(oSession->pstrIndexPath);
    oReply->lError = KT_HULM_ERROR_NONE;
    oReply->bSuccess = TRUE;
    oReply->bBLIFixed = FALSE;
    oReply->bEncryptionFixed = FALSE;
    // Reads the flags stored with the relationship, which replaces the FALSE set for bBLIFixed
    // above.
    KtListenerGetStoredFlags(oReply, oHulm);
    ObjRelease(oHulm);
}

// Compares the local tree with the last transfer to the filer. The reply carries the history path
// of that transfer and no index path, because the history row of a compare is not stored and has
// no file of its own.
void Compare(KtListenerSessionO oSession, KtHulmRequestO oRequest, WexRequestO oWex, KtHulmReplyO oReply)
{
    if (!KtListenerGetCompareHulm(oReply, oWex)) {
        return;
    }
    BackupStrings(oSession, oWex, oWex->pstrSource);
    if (!KtListenerHulmHistoryNew(oSession, oRequest, oReply)) {
        // KtListenerGetCompareHulm leaves a general error in the reply even when it succeeds, so
        // the reply turns into a success only at the end of this function.
        oReply->lError = KT_HULM_ERROR_GENERAL;
        return;
    }
    Admit(oSession);
    oReply->lType = KT_HULM_REPLY_COMPARE;
    oReply->lError = KT_HULM_ERROR_NONE;
    oReply->bSuccess = TRUE;
}

void Restore(KtListenerSessionO oSession, KtHulmRequestO oRequest, WexRequestO oWex, KtHulmReplyO oReply)
{
    // In a restore pstrPath is the local target and pstrSource the path on the secondary system;
    // the system itself is named by the request and not by the Wex part.
    Normal tTarget(oWex->pstrPath);
    const char *pstrSecondaryPath = oWex->pstrSource;
    // The FALSE makes any relationship already stored for this target a refusal. The snapshot id
    // is passed on so that the new relationship continues numbering after it.
    if (!KtListenerGetHulm(oReply, FALSE, tTarget.Get(), oRequest->pstrSecondary, pstrSecondaryPath,
                           oRequest->lRootInode, oRequest->lRootGeneration, oRequest->lFsId, TRUE,
                           oRequest->lSnapId)) {
        TraceMessageInline(50, 0, eTraceLevelAlways, "Failed to add new Hulm Entry");
        return;
    }
    oSession->pstrDestinationSystem = Dup(KtListenerLocalMachineName());
    oSession->pstrDestinationPath = Dup(tTarget.Get());
    oSession->pstrSourceSystem = Dup(oRequest->pstrSecondary);
    oSession->pstrSourcePath = Dup(pstrSecondaryPath);
    if (!KtListenerHulmHistoryNew(oSession, oRequest, oReply)) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "Failed to create history record");
        oReply->lError = KT_HULM_ERROR_GENERAL;
        return;
    }
    Admit(oSession);
    if (!TakeIndexPath(oSession)) {
        TraceMessageInline(52, 0, eTraceLevelAlways, "Failed to generate index path");
        oReply->lError = KT_HULM_ERROR_GENERAL;
        return;
    }
    oReply->pstrIndexPath = Dup(oSession->pstrIndexPath);
    oReply->lError = KT_HULM_ERROR_NONE;
    oReply->bSuccess = TRUE;
    oReply->lType = KT_HULM_REPLY_RESTORE;
}

void DisplayTables()
{
    KtListenerDisplayHulm();
    KtListenerDisplayHulmHistory();
    KtListenerDisplaySoftlock();
    KtListenerDisplayHulmRestart();
}

} // namespace

// The setting is read from the configuration file at each call and falls back to FALSE, so a
// change applies without a restart.
BooleanT KtListenerLogSnapIds()
{
    BooleanT bLog = FALSE;
    CfgLocalGetBoolean(&bLog, "ketterow.cfg", "Wex", "LogSnapIDsToKetterowLog", KtListenerConfigPath(), FALSE);
    return bLog;
}

MsgWaitResultE KtListenerHulmRequest(MsgMessageO oMessage, void *)
{
    // Without a reply object there is nothing to send, and the message still counts as handled.
    auto *oReply = static_cast<KtHulmReplyO>(KtRecNew(KT_HULM_REPLY_MAGIC));
    if (oReply == nullptr) {
        return eMsgWaitResultHandled;
    }
    // The reply starts as a general failure, so every path that leaves early already has a valid
    // answer to send.
    oReply->bSuccess = FALSE;
    oReply->lError = KT_HULM_ERROR_GENERAL;
    KtHulmRequestO oRequest = nullptr;
    WexRequestO oWex = nullptr;
    bool bBackup = false;
    // The checks run from the outside in: sender, request object, then the Wex request inside it.
    // oWex is set only when all have passed.
    if (!MsgIsFromLocalMachine(oMessage)) {
        TraceMessageInline(60, 0, eTraceLevelAlways, "Not from local machine");
    } else if (!KtRecGetMessageObject(reinterpret_cast<void **>(&oRequest), oMessage, KT_HULM_REQUEST_MAGIC)) {
        TraceMessageInline(61, 0, eTraceLevelAlways, "Incorrect request object");
    } else if (!KtRecCheck(oRequest->oWexRequest, WEX_REQUEST_MAGIC)) {
        TraceMessageInline(62, 0, eTraceLevelAlways, "Invalid WexRequest object");
    } else if (gbShutdown) {
        TraceMessageInline(63, 0, eTraceLevelAlways, "Shutting down: no transfer is admitted");
    } else {
        oWex = static_cast<WexRequestO>(oRequest->oWexRequest);
        // Expired rows go first, so that they cannot take part in the decisions made below.
        KtListenerRemoveExpiredHistory();
        KtListenerRemoveExpiredRestart();
        DisplayTables();
        long lType = oRequest->lType;
        KtListenerSessionO oSession = nullptr;
        // An unknown type gets no session, and the general failure set above is sent back.
        if (lType == KT_HULM_REQUEST_BACKUP || lType == KT_HULM_REQUEST_RESTORE || lType == KT_HULM_REQUEST_COMPARE) {
            oSession = KtListenerNewSession(oMessage, lType);
        }
        if (oSession != nullptr) {
            switch (lType) {
            case KT_HULM_REQUEST_BACKUP: {
                bBackup = true;
                // A baseline names neither a base nor a relationship nor a root. It is tested
                // before the restart, so restart fields alone do not make a restart: a restarted
                // baseline has base fields of 0 too, but its lHulmId is set. With lHulmId 5, no
                // base and no restart fields the request goes to Update, which turns it down for
                // want of a base.
                bool bBaseline = BaseIsZero(oWex) && oWex->lHulmId == 0 && oWex->lHulmRootInum == 0 &&
                                 oWex->lHulmRootGenNum == 0 && oWex->lHulmRootFsid == 0;
                bool bRestart = oWex->lRestartSnapId != 0 || oWex->lRestartSnapCopyCount != 0 ||
                                oWex->lRestartSnapSecond != 0 || oWex->lRestartSnapMicrosecond != 0;
                if (bBaseline) {
                    Baseline(oSession, oRequest, oWex, oReply);
                } else if (bRestart) {
                    Restart(oSession, oWex, oReply);
                } else {
                    Update(oSession, oRequest, oWex, oReply);
                }
                break;
            }
            case KT_HULM_REQUEST_COMPARE:
                Compare(oSession, oRequest, oWex, oReply);
                break;
            default:
                Restore(oSession, oRequest, oWex, oReply);
                break;
            }
            // Drops the reference held by this handler, whether the session was admitted or not.
            ObjRelease(oSession);
        }
    }
    // Only a backup that was accepted changes the throttle schedule; compare and restore do not.
    if (bBackup && oReply->lError == KT_HULM_ERROR_NONE) {
        KtScheduleThrottle(TRUE);
    }
    ObjRelease(oRequest);
    DisplayTables();
    TraceMessageInline(64, 0, eTraceLevelVerbose, "%s = oReply->bSuccess", oReply->bSuccess ? "TRUE" : "FALSE");
    KtListenerReply(oMessage, KT_HULM_REPLY_MSG, oReply);
    ObjRelease(oReply);
    return eMsgWaitResultHandled;
}

// Finds or creates the relationship of a transfer and puts its id and snapshot id into the reply.
// A backup may take over a stored row with the same primary path, secondary system and secondary
// path if no valid history hangs on it. A restore accepts no stored row for its target. FALSE
// always comes with lError set.
BooleanT KtListenerGetHulm(KtHulmReplyO oReply, BooleanT bBackup, const char *pstrPrimaryPath,
                           const char *pstrSecondarySystem, const char *pstrSecondaryPath, long lRootInode,
                           long lRootGeneration, long lFsId, BooleanT bRestore, long lSnapId)
{
    const char *pstrPrimary = pstrPrimaryPath != nullptr ? pstrPrimaryPath : "";
    const char *pstrSystem = pstrSecondarySystem != nullptr ? pstrSecondarySystem : "";
    const char *pstrSecondary = pstrSecondaryPath != nullptr ? pstrSecondaryPath : "";
    if (strlen(pstrPrimary) > kMaxPath || strlen(pstrSecondary) > kMaxPath || strlen(pstrSystem) > kMaxSystem) {
        oReply->lError = KT_HULM_ERROR_TOO_LONG;
        return FALSE;
    }
    // Applies to restores only: a target that takes part in a running transfer is not written to.
    if (!bBackup && KtListenerActivePath(pstrPrimary)) {
        oReply->lError = KT_HULM_ERROR_IN_USE;
        return FALSE;
    }
    bool bRefused = false;
    bool bReused = false;
    IndxCursorResultE eWalk = KtDbForEachHulmWithPath(pstrPrimary, [&](IndxCursorO oCursor, KtHulmO oHulm) {
        // In a restore any row with this primary path is a refusal, and the log tells the operator
        // how to release it. The result is true, so the walk goes on and further rows are logged
        // too.
        if (!bBackup) {
            KtListenerProductLog(eKtLogLevelError, "Invalid Hulm/Snapshot requested");
            KtListenerProductLog(eKtLogLevelError, "Directory in wrong phase");
            KtListenerProductLog(
                eKtLogLevelError,
                "If you need to restore more than once to the same location on a primary storage system, you must "
                "first use the ketterow release command, as follows, to delete the previously restored data and its "
                "associated records in the Grak Database so that a subsequent restore to the same location can "
                "occur:");
            KtListenerProductLog(eKtLogLevelError, "ketterow release restored_pathname secondary:secondary_hulm");
            std::string strLine = std::string("Restore transfer from ") + oHulm->strSecondarySystem + ":" +
                                  oHulm->strSecondaryPath + " to " + oHulm->strPrimaryPath +
                                  ". Cannot initialize existing Hulm.";
            KtListenerProductLog(eKtLogLevelError, strLine.c_str());
            oReply->lError = KT_HULM_ERROR_IN_USE;
            bRefused = true;
            return true;
        }
        // The same primary path may be backed up to several places. A row for another secondary is
        // passed over, and only a full match ends the walk with false.
        if (!SameSystem(oHulm->strSecondarySystem, pstrSystem) || !Str(oHulm->strSecondaryPath, pstrSecondary)) {
            return true;
        }
        // A completed or running transfer blocks a second baseline. A relationship that holds only
        // checkpoints or expired rows, such as one whose first baseline broke off, is reused
        // below.
        if (KtListenerValidHistory(oHulm)) {
            oReply->lError = KT_HULM_ERROR_IN_USE;
            bRefused = true;
        } else {
            oReply->lHulmId = oHulm->lId;
            oReply->lSnapId = oHulm->lNextSnapId;
            oHulm->lNextSnapId++;
            // The root is taken from the new request, as the directory may have been created anew
            // since the row was stored.
            oHulm->lRootInode = static_cast<int32_t>(lRootInode);
            oHulm->lRootGeneration = static_cast<int32_t>(lRootGeneration);
            oHulm->lFsId = static_cast<int32_t>(lFsId);
            if (!IndxModifyObjectAtCursor(oCursor, oHulm)) {
                TraceMessageInline(70, IndxError(), eTraceLevelAlways, "Failed to modify Hulm record");
                oReply->lError = KT_HULM_ERROR_GENERAL;
                bRefused = true;
            } else {
                bReused = true;
            }
        }
        return false;
    });
    // An invalid cursor means that the search itself failed. Going on would create a second row
    // for a relationship that may already exist.
    if (eWalk == eIndxCursorResultInvalidCursor) {
        oReply->lError = KT_HULM_ERROR_GENERAL;
        return FALSE;
    }
    if (bRefused) {
        return FALSE;
    }
    if (bReused) {
        return TRUE;
    }
    auto *oHulm = static_cast<KtHulmO>(KtRecNew(KT_HULM_MAGIC));
    if (oHulm == nullptr) {
        oReply->lError = KT_HULM_ERROR_GENERAL;
        return FALSE;
    }
    // The number after the one in use. A new backup takes snapshot 1 and leaves 2 as the next; a
    // restore of snapshot 12 leaves 13, so later updates do not collide with the restored one.
    oHulm->lNextSnapId = static_cast<int32_t>(bRestore ? lSnapId + 1 : 2);
    oHulm->lRootInode = static_cast<int32_t>(lRootInode);
    oHulm->lRootGeneration = static_cast<int32_t>(lRootGeneration);
    oHulm->lFsId = static_cast<int32_t>(lFsId);
    Copy(oHulm->strSecondarySystem, sizeof oHulm->strSecondarySystem, pstrSystem);
    Copy(oHulm->strSecondaryPath, sizeof oHulm->strSecondaryPath, pstrSecondary);
    Copy(oHulm->strPrimaryPath, sizeof oHulm->strPrimaryPath, pstrPrimary);
    long lId = 0;
    BooleanT bAdded = IndxAddObjectToTable(&lId, goHulmTable, oHulm);
    ObjRelease(oHulm);
    if (!bAdded) {
        TraceMessageInline(71, IndxError(), eTraceLevelAlways, "Failed to add Hulm record");
        oReply->lError = KT_HULM_ERROR_GENERAL;
        return FALSE;
    }
    oReply->lHulmId = static_cast<int32_t>(lId);
    oReply->lSnapId = 1;
    return TRUE;
}

// Tells whether the relationship has an unexpired history row that is not a checkpoint. Rows of
// running transfers count as well, since they are marked "in progress".
BooleanT KtListenerValidHistory(KtHulmO oHulm)
{
    bool bValid = false;
    if (oHulm == nullptr) {
        return FALSE;
    }
    WalkHistory(oHulm->lId, [&](IndxCursorO, KtHulmHistoryO oRow) {
        if (oRow->lExpireDate == 0 && oRow->lBackupTime != KT_BACKUP_TIME_CHECKPOINT) {
            bValid = true;
            return false;
        }
        return true;
    });
    return bValid ? TRUE : FALSE;
}

// Looks up the history row of the base snapshot. TRUE with id 0 means that no base was asked for;
// FALSE means that one was asked for and not found, so callers must tell the two apart.
BooleanT KtListenerHulmHistoryId(long *plBaseHistoryId, WexRequestO oRequest)
{
    *plBaseHistoryId = 0;
    if (BaseIsZero(oRequest)) {
        return TRUE;
    }
    // A request that gives only the snapshot id matches on the id alone. With id 4 and second
    // 1000, a row of snapshot 4 must also have second 1000 and the same copy count and
    // microsecond.
    bool bTimeGiven = oRequest->lBaseSnapCopyCount != 0 || oRequest->lBaseSnapSecond != 0 ||
                      oRequest->lBaseSnapMicrosecond != 0;
    WalkHistory(oRequest->lHulmId, [&](IndxCursorO, KtHulmHistoryO oRow) {
        if (oRow->lExpireDate == 0 && oRow->lSnapId == oRequest->lBaseSnapId &&
            (!bTimeGiven || (oRow->lCopyCount == oRequest->lBaseSnapCopyCount &&
                             oRow->lSecond == oRequest->lBaseSnapSecond &&
                             oRow->lMicrosecond == oRequest->lBaseSnapMicrosecond))) {
            *plBaseHistoryId = oRow->lId;
            return false;
        }
        return true;
    });
    return *plBaseHistoryId != 0 ? TRUE : FALSE;
}

// Creates the history row with its three statistics items, links them to the session and stores
// the row. On TRUE the row of a backup or restore has its table id; the row of a compare lives in
// the session only.
BooleanT KtListenerHulmHistoryNew(KtListenerSessionO oSession, KtHulmRequestO oRequest, KtHulmReplyO oReply)
{
    long lType = oSession->lType;
    // A compare is left out because it uses the snapshot id of a finished transfer, which is bound
    // to be in the history already.
    if (lType != KT_HULM_REQUEST_COMPARE) {
        KtListenerFindSnapDataS tKey = {oReply->lHulmId, oReply->lSnapId};
        ListNodeO oNode = nullptr;
        if (goSessions != nullptr && ListSearch(goSessions, KtListenerFindSnap, &tKey, &oNode) && oNode != nullptr) {
            TraceMessageInline(80, 0, eTraceLevelAlways, "A transfer of snapshot %ld of Hulm %ld is running",
                               tKey.lSnapId, tKey.lHulmId);
            return FALSE;
        }
        bool bInUse = false;
        // Looks through the stored rows as well as the sessions, as a finished transfer has no
        // session any more. The walk stops at the first row with the same id.
        WalkHistory(oReply->lHulmId, [&](IndxCursorO, KtHulmHistoryO oRow) {
            bInUse = oRow->lSnapId == oReply->lSnapId;
            return !bInUse;
        });
        if (bInUse) {
            TraceMessageInline(81, 0, eTraceLevelAlways, "Database error SnapId already in use");
            return FALSE;
        }
    }
    // All four objects are made before any is linked, so a failed allocation can release the rest
    // without touching the session.
    auto *oStats = static_cast<KtListenerTransferStatsO>(KtRecNew(KT_LISTENER_TRANSFER_STATS_MAGIC));
    auto *oHistory = static_cast<KtHulmHistoryO>(KtRecNew(KT_HULM_HISTORY_MAGIC));
    auto *oExt = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    auto *oComp = static_cast<KtHulmCompTransferStatsO>(KtRecNew(KT_HULM_COMP_TRANSFER_STATS_MAGIC));
    if (oStats == nullptr || oHistory == nullptr || oExt == nullptr || oComp == nullptr) {
        for (void *o : {static_cast<void *>(oStats), static_cast<void *>(oHistory), static_cast<void *>(oExt),
                        static_cast<void *>(oComp)}) {
            ObjRelease(o);
        }
        return FALSE;
    }
    oStats->lLag = oRequest->lLag;
    oHistory->lHulmId = oReply->lHulmId;
    oHistory->lSnapId = oReply->lSnapId;
    oHistory->lCopyCount = oRequest->lCopyCount;
    oHistory->lSecond = oRequest->lSecond;
    oHistory->lMicrosecond = oRequest->lMicrosecond;
    // The items are attached before the row is added, so the stored row includes them.
    ListSetExtensionItem(&oHistory->oExtension, oStats);
    ListSetExtensionItem(&oHistory->oExtension, oExt);
    ListSetExtensionItem(&oHistory->oExtension, oComp);
    oSession->oStats = oStats;
    oSession->oXferStatsExt = oExt;
    oSession->oCompXferStats = oComp;
    oSession->oHistory = oHistory;
    oStats->lStatus = eKtStatusTransferring;
    switch (lType) {
    case KT_HULM_REQUEST_BACKUP:
        oHistory->lBackupTime = KT_BACKUP_TIME_IN_PROGRESS;
        oStats->lState = eKtStateSource;
        break;
    case KT_HULM_REQUEST_RESTORE:
        oHistory->lBackupTime = KT_BACKUP_TIME_RESTORE_IN_PROGRESS;
        oStats->lState = eKtStateUninitialized;
        // Replaces the id taken from the reply, which is 1 for a new relationship, by the snapshot
        // that is being restored. The relationship continues with the number after it.
        oHistory->lSnapId = oRequest->lSnapId;
        break;
    default:
        // Returns without adding the row, so a compare leaves no trace in the history table.
        oHistory->lBackupTime = KT_BACKUP_TIME_COMPARE;
        oStats->lState = eKtStateSource;
        return TRUE;
    }
    long lId = 0;
    if (!IndxAddObjectToTable(&lId, goHulmHistoryTable, oHistory)) {
        TraceMessageInline(82, IndxError(), eTraceLevelAlways, "Failed to add history record");
        return FALSE;
    }
    // The session's copy learns its id only here, and TakeIndexPath needs it to build the path.
    oHistory->lId = static_cast<int32_t>(lId);
    return TRUE;
}

namespace {

/* The row's extension item of that class (a new reference); a new one is attached to the row when it has none. */
void *ExtensionItemOrNew(KtHulmHistoryO oRow, long lMagic)
{
    void *oItem = nullptr;
    // An item that is present but fails its check is treated like a missing one and replaced by a
    // new one.
    if (ListGetExtensionItem(&oItem, oRow->oExtension, lMagic) && KtRecCheck(oItem, lMagic)) {
        return oItem;
    }
    ObjRelease(oItem);
    oItem = KtRecNew(lMagic);
    ListSetExtensionItem(&oRow->oExtension, oItem);
    return oItem;
}

} // namespace

// Reopens the stored checkpoint row that matches the restart snapshot and hangs it on the session.
// It adds no row, so the restarted transfer goes on under the same history id and index path.
BooleanT KtListenerHulmHistoryRestart(KtListenerSessionO oSession, WexRequestO oRequest)
{
    KtListenerFindSnapDataS tKey = {oRequest->lHulmId, oRequest->lRestartSnapId};
    ListNodeO oNode = nullptr;
    // Two restarts of one snapshot would write to the same row and index, so the second is refused
    // while the first still has its session.
    if (goSessions != nullptr && ListSearch(goSessions, KtListenerFindSnap, &tKey, &oNode) && oNode != nullptr) {
        TraceMessageInline(90, 0, eTraceLevelAlways, "Snapshot %ld of Hulm %ld is already being restarted",
                           tKey.lSnapId, tKey.lHulmId);
        return FALSE;
    }
    BooleanT bOk = FALSE;
    bool bFound = false;
    WalkHistory(oRequest->lHulmId, [&](IndxCursorO oCursor, KtHulmHistoryO oRow) {
        // The snapshot id alone is not enough: copy count, second and microsecond must agree too,
        // or the checkpoint belongs to another state of the data.
        if (!KtDbHistoryMayRestart(oRow) || oRow->lSnapId != oRequest->lRestartSnapId ||
            oRow->lCopyCount != oRequest->lRestartSnapCopyCount || oRow->lSecond != oRequest->lRestartSnapSecond ||
            oRow->lMicrosecond != oRequest->lRestartSnapMicrosecond) {
            return true;
        }
        // Set before the checkpoint test, so that a refused row is not also reported as missing.
        bFound = true;
        if (oRow->lBackupTime != KT_BACKUP_TIME_CHECKPOINT) {
            /* A completed (or running) transfer is never reopened. */
            TraceMessageInline(91, 0, eTraceLevelAlways, "History record %ld is no checkpoint; restart refused",
                               static_cast<long>(oRow->lId));
            return false;
        }
        oSession->oStats = static_cast<KtListenerTransferStatsO>(
            ExtensionItemOrNew(oRow, KT_LISTENER_TRANSFER_STATS_MAGIC));
        oSession->oXferStatsExt =
            static_cast<KtHulmTransferStatsExtO>(ExtensionItemOrNew(oRow, KT_HULM_TRANSFER_STATS_EXT_MAGIC));
        oSession->oCompXferStats =
            static_cast<KtHulmCompTransferStatsO>(ExtensionItemOrNew(oRow, KT_HULM_COMP_TRANSFER_STATS_MAGIC));
        // The checks come before the row is modified, so a failed allocation leaves the stored
        // checkpoint as it was.
        if (oSession->oStats == nullptr || oSession->oXferStatsExt == nullptr || oSession->oCompXferStats == nullptr) {
            return false;
        }
        oSession->oStats->lState = eKtStateSource;
        oSession->oStats->lStatus = eKtStatusTransferring;
        /*
         * The stored row stays a checkpoint while the restarted transfer
         * runs: should the listener stop meanwhile, start-up cleaning keeps
         * the restart point.  The session's copy says "in progress".
         */
        bOk = IndxModifyObjectAtCursor(oCursor, oRow);
        // The walk releases its own reference after this callback, so the session needs one of its
        // own to keep the row. lBackupTime is changed only after the row was stored; the other
        // order would write "in progress" to the table and lose the restart point.
        ObjIncRefCount(oRow);
        oSession->oHistory = oRow;
        oSession->oHistory->lBackupTime = KT_BACKUP_TIME_IN_PROGRESS;
        return false;
    });
    if (!bFound) {
        TraceMessageInline(92, 0, eTraceLevelAlways, "No history record matches the restart snapshot");
    }
    return bOk;
}

// Removes the unexpired restart points of a relationship once a new transfer makes them obsolete.
// A checkpoint row in use by a session is kept, because a restarted transfer leaves its row stored
// as a checkpoint while it runs.
void KtListenerDeleteCheckpoints(long lHulmId)
{
    WalkHistory(lHulmId, [&](IndxCursorO oCursor, KtHulmHistoryO oRow) {
        if (oRow->lExpireDate == 0 && oRow->lBackupTime == KT_BACKUP_TIME_CHECKPOINT &&
            !KtListenerHistoryInUse(oRow->lId)) {
            KtListenerDeleteHistoryAtCursor(oCursor, oRow);
        }
        return true;
    });
}

// Tells whether the path is the root itself or lies below it. A plain prefix is not enough: with
// root "/vol/a" the path "/vol/a/x" is inside, while "/vol/ab" is not, because the character after
// the prefix is "b" and neither a slash nor the end.
BooleanT KtListenerIsSubtree(const char *pstrPath, const char *pstrRoot)
{
    if (pstrPath == nullptr || pstrRoot == nullptr) {
        return FALSE;
    }
    size_t lLength = strlen(pstrRoot);
    if (strncmp(pstrPath, pstrRoot, lLength) != 0) {
        return FALSE;
    }
    /* The root directory holds every path. */
    if (strcmp(pstrRoot, "/") == 0) {
        return pstrPath[0] == '/' ? TRUE : FALSE;
    }
    // A root with a trailing slash has the separator in the prefix already. The path "/vol/a"
    // without the slash is not under the root "/vol/a/", since the prefix test fails first.
    if (lLength > 1 && pstrRoot[lLength - 1] == '/') {
        return TRUE;
    }
    return pstrPath[lLength] == '\0' || pstrPath[lLength] == '/' ? TRUE : FALSE;
}

// Picks the relationship that a compare refers to. The request names no relationship id, so all
// rows are searched for the same filer and secondary path with a primary path that holds the
// source.
BooleanT KtListenerGetCompareHulm(KtHulmReplyO oReply, WexRequestO oRequest)
{
    Normal tPath(oRequest->pstrSource);
    KtHulmO oBest = nullptr;
    IndxCursorO oCursor = nullptr;
    // Moves to the start of the index, so that the first IndxNextKey gives the first row.
    if (goHulmTable != nullptr && IndxGetFieldCursor(&oCursor, goHulmTable, "Id") && IndxCursorBOI(oCursor)) {
        for (IndxCursorResultE eResult = IndxNextKey(oCursor);
             eResult == eIndxCursorResultKeyExists || eResult == eIndxCursorResultKeyNotFound;
             eResult = IndxNextKey(oCursor)) {
            KtHulmO oHulm = nullptr;
            if (!KtDbGetRowAtCursor(reinterpret_cast<void **>(&oHulm), oCursor, KT_HULM_MAGIC)) {
                // An unreadable row is skipped and the search goes on, unlike in WalkHistory,
                // where it ends the walk.
                continue;
            }
            // The longest primary path wins as the closest one. For the source "/data/a/b" the row
            // "/data/a" is taken over "/data"; of two equally long ones the first found stays.
            if (SameSystem(oHulm->strSecondarySystem, oRequest->pstrFiler) &&
                Str(oHulm->strSecondaryPath, oRequest->pstrPath) &&
                KtListenerIsSubtree(tPath.Get(), oHulm->strPrimaryPath) &&
                (oBest == nullptr || strlen(oHulm->strPrimaryPath) > strlen(oBest->strPrimaryPath))) {
                // The reference of the row passes to oBest, so the previous best is released here
                // and the loser in the other branch.
                ObjRelease(oBest);
                oBest = oHulm;
            } else {
                ObjRelease(oHulm);
            }
        }
    }
    if (oCursor != nullptr) {
        IndxReleaseCursor(&oCursor);
    }
    // Stands for both cases below, no matching relationship and a relationship without a usable
    // last transfer.
    oReply->lError = KT_HULM_ERROR_NOTHING_TO_COMPARE;
    if (oBest == nullptr) {
        return FALSE;
    }
    KtHulmHistoryO oLast = nullptr;
    BooleanT bOk = FALSE;
    if (!KtListenerLastSession(&oLast, oBest, nullptr)) {
        TraceMessageInline(100, 0, eTraceLevelAlways, "No history for hulm %ld", static_cast<long>(oBest->lId));
    } else {
        oReply->lSnapId = oLast->lSnapId;
        oReply->lSecond = oLast->lSecond;
        oReply->lMicrosecond = oLast->lMicrosecond;
        oReply->pstrHistoryPath = HistoryFilePath(oLast->lId);
        oReply->lHulmId = oBest->lId;
        // The relationship is found, but the compare has not started yet; Compare sets the final
        // code after its session is admitted.
        oReply->lError = KT_HULM_ERROR_GENERAL;
        bOk = TRUE;
        ObjRelease(oLast);
    }
    ObjRelease(oBest);
    return bOk;
}

// Copies the fix flags kept with the relationship into the reply. A flag that was never stored is
// reported as FALSE.
void KtListenerGetStoredFlags(KtHulmReplyO oReply, KtHulmO oHulm)
{
    oReply->bBLIFixed = FixFlag(oHulm, KT_BUG137685_BLI_FIX_MAGIC) ? TRUE : FALSE;
    oReply->bEAsUpdated = FixFlag(oHulm, KT_SEND_ALL_EA_FIX_MAGIC) ? TRUE : FALSE;
    TraceMessageInline(110, 0, eTraceLevelVerbose, "Get Common Fix Flags: BliFix=%s, SendEAs=%s",
                       oReply->bBLIFixed ? "TRUE" : "FALSE", oReply->bEAsUpdated ? "TRUE" : "FALSE");
    // Adds the changed-files flag, so a caller gets all three stored flags with one call.
    KtListenerGetUnixFlags(oReply, oHulm);
}

void KtListenerGetUnixFlags(KtHulmReplyO oReply, KtHulmO oHulm)
{
    oReply->bChangedFilesFixed = FixFlag(oHulm, KT_BUG181161_CHANGED_FILES_FIX_MAGIC) ? TRUE : FALSE;
    TraceMessageInline(111, 0, eTraceLevelVerbose, "Get Unix Fix Flags: ChangedFiles=%s",
                       oReply->bChangedFilesFixed ? "TRUE" : "FALSE");
}
