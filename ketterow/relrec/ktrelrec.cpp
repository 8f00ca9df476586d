/*
 * ktrelrec.cpp - the class table of the relationship records, their
 * templates and the check every reader applies to a record it did not
 * build.  The layouts themselves are in ktrelrec.h.
 */
#include "ktrelrec.h"

#include <cstring>

#include "trace.h"

// Keeps one constant table that ties each record class magic to its structure name, descriptor
// text and size, and builds templates, creates objects and checks foreign objects from it. Lookups
// by magic go through KtRecClass, so a class without a row can be neither created nor accepted
// here. Received payloads pass from KtRecGetMessageObject through KtRecCheck before a caller sees
// them, while locally made records start in KtRecNew with the same descriptor text that the check
// later compares. The walks over the table stop at the row whose magic is 0, so that row has to
// stay last.
KT_TRACE_MODULE("KTRELREC")

#define KT_REC_ROW(tType, lMagic, pstrDescriptor) {static_cast<uint32_t>(lMagic), #tType, pstrDescriptor, sizeof(tType)}

const KtRecClassT gatKtRecClasses[] = {
    KT_REC_ROW(KtHulmRequestS, KT_HULM_REQUEST_MAGIC, KT_HULM_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtHulmReplyS, KT_HULM_REPLY_MAGIC, KT_HULM_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtHulmSoftlockRequestS, KT_HULM_SOFTLOCK_REQUEST_MAGIC, KT_HULM_SOFTLOCK_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtWexSoftlockS, KT_WEX_SOFTLOCK_MAGIC, KT_WEX_SOFTLOCK_DESCRIPTOR),
    KT_REC_ROW(KtHulmSoftlockInfoS, KT_HULM_SOFTLOCK_INFO_MAGIC, KT_HULM_SOFTLOCK_INFO_DESCRIPTOR),
    KT_REC_ROW(KtHulmSoftlockReplyS, KT_HULM_SOFTLOCK_REPLY_MAGIC, KT_HULM_SOFTLOCK_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtHulmRestartRequestS, KT_HULM_RESTART_REQUEST_MAGIC, KT_HULM_RESTART_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtHulmRestartCandidateS, KT_HULM_RESTART_CANDIDATE_MAGIC, KT_HULM_RESTART_CANDIDATE_DESCRIPTOR),
    KT_REC_ROW(KtHulmRestartReplyS, KT_HULM_RESTART_REPLY_MAGIC, KT_HULM_RESTART_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtHulmResyncReplyS, KT_HULM_RESYNC_REPLY_MAGIC, KT_HULM_RESYNC_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtHulmStatusS, KT_HULM_STATUS_MAGIC, KT_HULM_STATUS_DESCRIPTOR),
    KT_REC_ROW(KtHulmTransferStatsExtS, KT_HULM_TRANSFER_STATS_EXT_MAGIC, KT_HULM_TRANSFER_STATS_EXT_DESCRIPTOR),
    KT_REC_ROW(KtHulmCompTransferStatsS, KT_HULM_COMP_TRANSFER_STATS_MAGIC, KT_HULM_COMP_TRANSFER_STATS_DESCRIPTOR),
    KT_REC_ROW(KtLogMessageS, KT_LOG_MESSAGE_MAGIC, KT_LOG_MESSAGE_DESCRIPTOR),
    KT_REC_ROW(KtHulmDeleteRequestS, KT_HULM_DELETE_REQUEST_MAGIC, KT_HULM_DELETE_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtHulmDeleteReplyS, KT_HULM_DELETE_REPLY_MAGIC, KT_HULM_DELETE_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtHulmStatusRequestS, KT_HULM_STATUS_REQUEST_MAGIC, KT_HULM_STATUS_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtSessionMaskS, KT_SESSION_MASK_MAGIC, KT_SESSION_MASK_DESCRIPTOR),
    KT_REC_ROW(KtHulmStatusReplyS, KT_HULM_STATUS_REPLY_MAGIC, KT_HULM_STATUS_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtHulmHistoryStatusS, KT_HULM_HISTORY_STATUS_MAGIC, KT_HULM_HISTORY_STATUS_DESCRIPTOR),
    KT_REC_ROW(KtHulmHistoryDataS, KT_HULM_HISTORY_DATA_MAGIC, KT_HULM_HISTORY_DATA_DESCRIPTOR),
    KT_REC_ROW(KtHulmDoneRequestS, KT_HULM_DONE_REQUEST_MAGIC, KT_HULM_DONE_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtHulmDoneReplyS, KT_HULM_DONE_REPLY_MAGIC, KT_HULM_DONE_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtTransferAbortRequestS, KT_TRANSFER_ABORT_REQUEST_MAGIC, KT_TRANSFER_ABORT_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtTransferAbortReplyS, KT_TRANSFER_ABORT_REPLY_MAGIC, KT_TRANSFER_ABORT_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtHulmAbortRequestS, KT_HULM_ABORT_REQUEST_MAGIC, KT_HULM_ABORT_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtDBBackupInfoRequestS, KT_DBBACKUP_INFO_REQUEST_MAGIC, KT_DBBACKUP_INFO_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtDBBackupInfoReplyS, KT_DBBACKUP_INFO_REPLY_MAGIC, KT_DBBACKUP_INFO_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtDBBackupInfoS, KT_DBBACKUP_INFO_MAGIC, KT_DBBACKUP_INFO_DESCRIPTOR),
    KT_REC_ROW(KtDBRestoreRequestS, KT_DBRESTORE_REQUEST_MAGIC, KT_DBRESTORE_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtDBRestoreReplyS, KT_DBRESTORE_REPLY_MAGIC, KT_DBRESTORE_REPLY_DESCRIPTOR),
    KT_REC_ROW(KtClientThrottleRequestS, KT_CLIENT_THROTTLE_REQUEST_MAGIC, KT_CLIENT_THROTTLE_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtRestoreDataS, KT_RESTORE_DATA_MAGIC, KT_RESTORE_DATA_DESCRIPTOR),
    KT_REC_ROW(KtListenerTransferStatsS, KT_LISTENER_TRANSFER_STATS_MAGIC, KT_LISTENER_TRANSFER_STATS_DESCRIPTOR),
    KT_REC_ROW(WexRequestS, WEX_REQUEST_MAGIC, WEX_REQUEST_DESCRIPTOR),
    KT_REC_ROW(KtHulmS, KT_HULM_MAGIC, KT_HULM_DESCRIPTOR),
    KT_REC_ROW(KtSnapSetS, KT_SNAP_SET_MAGIC, KT_SNAP_SET_DESCRIPTOR),
    KT_REC_ROW(KtSoftlockS, KT_SOFTLOCK_MAGIC, KT_SOFTLOCK_DESCRIPTOR),
    KT_REC_ROW(KtHulmHistoryS, KT_HULM_HISTORY_MAGIC, KT_HULM_HISTORY_DESCRIPTOR),
    KT_REC_ROW(KtHulmRestartS, KT_HULM_RESTART_MAGIC, KT_HULM_RESTART_DESCRIPTOR),
    KT_REC_ROW(KtHulmLastHistoryS, KT_HULM_LAST_HISTORY_MAGIC, KT_HULM_LAST_HISTORY_DESCRIPTOR),
    KT_REC_ROW(KtBug137685BliFixS, KT_BUG137685_BLI_FIX_MAGIC, KT_FIX_FLAG_DESCRIPTOR),
    KT_REC_ROW(KtSendAllEaFixS, KT_SEND_ALL_EA_FIX_MAGIC, KT_FIX_FLAG_DESCRIPTOR),
    KT_REC_ROW(KtBug188901Ut8FixS, KT_BUG188901_UT8_FIX_MAGIC, KT_FIX_FLAG_DESCRIPTOR),
    KT_REC_ROW(KtBug181161ChangedFilesFixS, KT_BUG181161_CHANGED_FILES_FIX_MAGIC, KT_FIX_FLAG_DESCRIPTOR),
    {0, nullptr, nullptr, 0},
};

/* The fix flags share one structure; the table names them by their typedefs. */
static_assert(sizeof(KtHulmS) == 2344, "KtHulmS layout");
// Nine int32_t (36) plus 16 UUID bytes, four int32_t and 16 more UUID bytes end at 84; 4 bytes of
// padding align the two 8-byte links, giving 88 + 16 = 104.
static_assert(sizeof(KtSoftlockS) == 104, "KtSoftlockS layout");
static_assert(sizeof(KtWexSoftlockS) == 80, "KtWexSoftlockS layout");
// Six int32_t and seven BooleanT make 13 * 4 = 52, so this also fails if BooleanT stops being four
// bytes wide.
static_assert(sizeof(KtHulmDoneRequestS) == 52, "KtHulmDoneRequestS layout");

// Goes on after a failure, so one run traces each class whose template could not be built; a
// single failure is enough to make the result FALSE.
BooleanT KtRecInitialize()
{
    BooleanT bAll = TRUE;
    for (const KtRecClassT *ptClass = gatKtRecClasses; ptClass->lMagic != 0; ++ptClass) {
        ObjTemplateT tTemplate = nullptr;
        if (!ObjTemplateCreateInternal(&tTemplate, ptClass->lSize, static_cast<long>(ptClass->lMagic),
                                       ptClass->pstrDescriptor, nullptr)) {
            TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to build the template of %s", ptClass->pstrName);
            bAll = FALSE;
        }
    }
    return bAll;
}

// Scans the table from the top and returns a pointer into it, which the caller must not free.
// Magic 0 gives NULL, because the loop ends at the closing row before comparing it.
const KtRecClassT *KtRecClass(long lMagic)
{
    for (const KtRecClassT *ptClass = gatKtRecClasses; ptClass->lMagic != 0; ++ptClass) {
        // Compared as 32 bits because the magics have their top bit set: where long has 64 bits,
        // 0xCAC2B440 may arrive zero-extended or, after passing through an int32_t, as
        // 0xFFFFFFFFCAC2B440, and both must find the same row.
        if (ptClass->lMagic == static_cast<uint32_t>(lMagic)) {
            return ptClass;
        }
    }
    return nullptr;
}

void *KtRecNew(long lMagic)
{
    const KtRecClassT *ptClass = KtRecClass(lMagic);
    if (ptClass == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "No relationship record of class %lx", lMagic);
        return nullptr;
    }
    return ObjNewInternal(ptClass->lSize, static_cast<long>(ptClass->lMagic), ptClass->pstrDescriptor, nullptr,
                          MemGetDefaultPoolId());
}

namespace {

// Taking the array by reference lets the compiler supply N and rejects a plain char pointer, whose
// length would be unknown.
template <size_t N> void Terminate(char (&astr)[N])
{
    astr[N - 1] = '\0';
}

} // namespace

// Can write to the object: a KtHulmS that passes has the last byte of its three strings
// overwritten.
BooleanT KtRecCheck(void *oObject, long lMagic)
{
    const KtRecClassT *ptClass = KtRecClass(lMagic);
    // The null test has to come before ObjCheckType and the descriptor read, which both work on
    // the object.
    if (oObject == nullptr || ptClass == nullptr || !ObjCheckType(oObject, lMagic)) {
        return FALSE;
    }
    const char *pstrDescriptor = ObjGetDescriptor(oObject);
    // The magic alone does not prove the layout; with other fields behind it, the casts would read
    // wrong offsets. The text must match exactly, so a KtHulmDoneRequestS descriptor with a ";"
    // added at the end is refused.
    if (pstrDescriptor == nullptr || strcmp(pstrDescriptor, ptClass->pstrDescriptor) != 0) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "%s with the foreign shape '%s' refused", ptClass->pstrName,
                           pstrDescriptor != nullptr ? pstrDescriptor : "(null)");
        return FALSE;
    }
    // KtHulmS is the one class in the table with inline character arrays. Text filling such an
    // array would have no NUL, so the system name keeps at most 259 characters and each path 1027.
    if (static_cast<uint32_t>(lMagic) == static_cast<uint32_t>(KT_HULM_MAGIC)) {
        auto *ptHulm = static_cast<KtHulmO>(oObject);
        Terminate(ptHulm->strSecondarySystem);
        Terminate(ptHulm->strSecondaryPath);
        Terminate(ptHulm->strPrimaryPath);
    }
    return TRUE;
}

// On success the caller owns the reference and must release it. On failure *poObject is left
// untouched, so it must not be read then.
BooleanT KtRecGetMessageObject(void **poObject, MsgMessageO oMessage, long lMagic)
{
    if (poObject == nullptr) {
        return FALSE;
    }
    void *oObject = nullptr;
    if (!MsgGetObjectInternal(&oObject, oMessage, lMagic)) {
        return FALSE;
    }
    if (!KtRecCheck(oObject, lMagic)) {
        // The reference taken from the message is still held here and would leak without this
        // release.
        ObjRelease(oObject);
        return FALSE;
    }
    *poObject = oObject;
    return TRUE;
}

// lMagic must be one of the four fix-flag classes, since the new record is written through
// KtFixFlagO without a further check. Failure is not reported to the caller.
void KtHulmSetFixFlag(KtHulmO oHulm, long lMagic, BooleanT bFixed)
{
    auto *oFlag = static_cast<KtFixFlagO>(KtRecNew(lMagic));
    if (oHulm == nullptr || oFlag == nullptr) {
        ObjRelease(oFlag);
        return;
    }
    // Reduces any nonzero value to TRUE. Clearing a flag stores an item holding FALSE; it does not
    // take the item out of the list.
    oFlag->bFixed = bFixed ? TRUE : FALSE;
    ListSetExtensionItem(&oHulm->oExtension, oFlag);
    // Gives up the reference obtained from KtRecNew; from here on the flag belongs to the row's
    // extension list.
    ObjRelease(oFlag);
}
