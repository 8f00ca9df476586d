/*
 * wexresync.cpp - the resync exchange of command 23 (see wexresync.h) and
 * the session's request/reply exchange with the listener.
 *
 * The map goes out from inside the state handlers: each full buffer is
 * queued in state 33 and the handler waits in the message loop until it
 * is out (state 33 does nothing for those); the last one is queued with
 * bAllDataSent, and its completion runs the final resync.  The map file is
 * checked completely (record shape, sorted order, no repeated filer
 * number, a length that fits its word) before its first byte is sent, so
 * a bad map is answered with the word 1 and never with a torn map.
 */
#include "wexresync.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "cfg.h"
#include "coding.h"
#include "msgapi.h"
#include "msgwait.h"
#include "objwrap.h"
#include "recs.h"
#include "strbase.h"
#include "trace.h"
#include "wexresyncmap.h"

// Takes a filer's resync from its offered snapshots to the relinked relationship, in steps started
// by the session's send and receive completions. The offered candidates are decoded and matched by
// the listener; the first match is sent back, and unless it is a resync after a break, the inode
// map beside its history follows and the listener is asked for the final resync. Between steps
// oLastStateData carries the state: first the candidate count, then the chosen candidate, or NULL
// when nothing matched. atBuffer is shared by input and output, so received words must be decoded
// before a reply is built in it.
KT_TRACE_MODULE("WEXRESYNC")

namespace {

constexpr long kReplyWaitSeconds = 300;
/* The answer after the candidate reply: word 1, nine words, and word 0 for an allowed break. */
constexpr uint32_t kChosenReply = 4 + WEX_CANDIDATE_SIZE;
// With nine words to a candidate the chosen reply is 4 + 36 = 40 bytes, and the closing zero word
// makes it 44. That word is written at offset kChosenReply, just behind the candidate.
constexpr uint32_t kBreakReply = kChosenReply + 4;
constexpr long kRecordBuffer = 0x10000;
constexpr long kSortMemory = 0x100000;

// Stands in for NULL where a string goes to a %s format or a std::string constructor, both of
// which need a real pointer.
const char *Text(const char *pstr)
{
    return pstr != nullptr ? pstr : "";
}

// Clearing the pointer makes a second call harmless. The error paths rely on this:
// WexServerCheckSnapCandidates drops the count itself and may then reach CandidateError, which
// drops again.
void DropStateData(WexContextO o)
{
    if (o->oLastStateData != nullptr) {
        ObjRelease(o->oLastStateData);
        o->oLastStateData = nullptr;
    }
}

// oLastStateData holds objects of more than one class during the exchange, so the type is checked
// before the cast. The pointer is borrowed: the session keeps the reference, and the result is
// gone after DropStateData.
KtHulmRestartCandidateO Chosen(WexContextO o)
{
    if (o->oLastStateData == nullptr || !ObjCheckType(o->oLastStateData, KT_HULM_RESTART_CANDIDATE_MAGIC)) {
        return nullptr;
    }
    return static_cast<KtHulmRestartCandidateO>(o->oLastStateData);
}

/* The candidate stage's failure: the line, then a block with the error number first and zeros after. */
BooleanT CandidateError(WexContextO o, uint32_t ulError)
{
    WexServerLog(goParent, 0, eKtLogLevelError, "Error checking restart candidates");
    DropStateData(o);
    // The buffer may still hold the received candidates or a half-built reply, and the whole block
    // is sent, so all of it is cleared before the error number goes in.
    memset(o->atBuffer, 0, WEX_BLOCK_SIZE);
    kt::PutLe32(o->atBuffer, ulError);
    WexServerRefusing(o);
    return WexServerQueueSend(o, eWexStatePutReply, WEX_BLOCK_SIZE);
}

/* The inode map's failure: the word 1, then the filer's close. */
BooleanT MapError(WexContextO o)
{
    DropStateData(o);
    WexServerRefusing(o);
    return WexServerQueueWord(o, eWexStatePutAbort, 1);
}

/* A resync after a break at version 10 or lower needs ketterow.cfg [Wex] "Resync Version" at most the version. */
bool BreakAllowed(long lVersion)
{
    // Versions from 11 on pass without a look at the configuration. Below that, a configured 9
    // lets version 10 or 9 through and refuses 8.
    if (lVersion > 10) {
        return true;
    }
    // The default of 11 is above every version that gets this far, so without a lower configured
    // value the break is refused.
    long lConfigured = 11;
    if (!CfgGetInteger(&lConfigured, "ketterow.cfg", "Wex", "Resync Version", 11)) {
        WexServerLog(goParent, 0, eKtLogLevelError,
                     "Failing resync on break. Filer version is %ld, requires version 11.", lVersion);
        return false;
    }
    if (lVersion < lConfigured) {
        WexServerLog(goParent, 0, eKtLogLevelError,
                     "Failing resync on break. Configured version is %ld, Filer version is %ld.", lConfigured,
                     lVersion);
        return false;
    }
    return true;
}

// The word order here must match alWords in WexServerCheckSnapCandidates, which turns a candidate
// back into words for the filer. pstrRestartHistoryPath is not among the words; the path used
// later is the one in the listener's candidate. The caller owns the returned reference.
KtHulmRestartCandidateO NewCandidate(const WexSnapCandidateT &t)
{
    auto *o = static_cast<KtHulmRestartCandidateO>(KtRecNew(KT_HULM_RESTART_CANDIDATE_MAGIC));
    if (o == nullptr) {
        return nullptr;
    }
    const int32_t *pl = t.alWord;
    o->lHulmId = pl[0];
    o->lRootInode = pl[1];
    o->lRootGeneration = pl[2];
    o->lSnapId = pl[3];
    o->lCopyCount = pl[4];
    o->lSecond = pl[5];
    o->lMicrosecond = pl[6];
    o->lInodemapTreatment = pl[7];
    o->lIndex = pl[8];
    return o;
}

/* The listener's matches for the offered candidates: a reply with bSuccess, or NULL (logged). */
KtHulmRestartReplyO MatchCandidates(WexContextO o, const std::vector<WexSnapCandidateT> &v)
{
    auto *oRequest = static_cast<KtHulmRestartRequestO>(KtRecNew(KT_HULM_RESTART_REQUEST_MAGIC));
    if (oRequest == nullptr) {
        return nullptr;
    }
    oRequest->pstrSourceHulm = StrDuplicateIntoPool(Text(o->oRequest->pstrSource), MemGetDefaultPoolId());
    oRequest->oCandidateList = ListNewFromPool(0, MemGetDefaultPoolId());
    // One flag carries every allocation failure, so a request that is only partly built is not
    // sent but still reaches the common release below.
    bool bBuilt = oRequest->pstrSourceHulm != nullptr && oRequest->oCandidateList != nullptr;
    for (size_t i = 0; bBuilt && i < v.size(); ++i) {
        const int32_t *pl = v[i].alWord;
        TraceMessageInline(1, 0, eTraceLevelNormal,
                           "Candidate %lu: Hulm %ld root %ld/%ld snap %ld/%ld at %ld.%06ld treatment %ld index %ld",
                           static_cast<unsigned long>(i), static_cast<long>(pl[0]), static_cast<long>(pl[1]),
                           static_cast<long>(pl[2]), static_cast<long>(pl[3]), static_cast<long>(pl[4]),
                           static_cast<long>(pl[5]), static_cast<long>(pl[6]), static_cast<long>(pl[7]),
                           static_cast<long>(pl[8]));
        KtHulmRestartCandidateO oCandidate = NewCandidate(v[i]);
        bBuilt = oCandidate != nullptr && ListAddLastItem(oRequest->oCandidateList, oCandidate);
        // The local reference is given up whether or not the add worked; an added candidate lives
        // on through the list.
        if (oCandidate != nullptr) {
            ObjRelease(oCandidate);
        }
    }
    KtHulmRestartReplyO oReply = nullptr;
    if (bBuilt) {
        oReply = static_cast<KtHulmRestartReplyO>(WexBackupListenerExchange(
            KT_HULM_RESTART_REQUEST_MSG, oRequest, KT_HULM_RESTART_REPLY_MSG, KT_HULM_RESTART_REPLY_MAGIC));
    }
    ObjRelease(oRequest);
    if (oReply == nullptr) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to check Restart candidates");
    } else if (!oReply->bSuccess) {
        TraceMessageInline(2, oReply->lError, eTraceLevelAlways, "Error matching restart candidates");
        // A reply without bSuccess is released here, so callers get either a usable reply that
        // they must release or NULL.
        ObjRelease(oReply);
        oReply = nullptr;
    }
    return oReply;
}

// Compares the field as stored, little-endian, by offset in the raw record. The result comes from
// comparisons and not from a subtraction, which could wrap for inode numbers far apart.
int CompareByFilerInode(void *, const void *p1, const void *p2)
{
    uint32_t ul1 = kt::GetLe32(static_cast<const uint8_t *>(p1) + offsetof(WexRecoverInodeS, ulSecondaryInode));
    uint32_t ul2 = kt::GetLe32(static_cast<const uint8_t *>(p2) + offsetof(WexRecoverInodeS, ulSecondaryInode));
    return ul1 < ul2 ? -1 : ul1 > ul2 ? 1 : 0;
}

/* The next record of the map file: 0 one read into *pt, 1 the end, -1 a record that is not a map record. */
int NextRecord(RecsO oRecs, WexRecoverInodeS *pt)
{
    const uint8_t *p = nullptr;
    uint32_t ulLength = 0;
    long lResult = RecsReadSized(&p, &ulLength, oRecs);
    if (lResult != RECS_RESULT_OK) {
        return lResult == RECS_RESULT_END ? 1 : -1;
    }
    // A record that reads well but does not decode counts as an error and not as the end;
    // otherwise a damaged file would pass for a shorter map.
    return WexRecoverInodeDecode(p, ulLength, pt) ? 0 : -1;
}

/*
 * Checks the whole map file and sorts it by filer inode: every record of
 * map shape, at least one, no filer number twice, a length that fits.
 * The highest filer number in *pulHighest; "" or what is wrong.
 */
std::string CheckMap(RecsO oRecs, uint32_t *pulHighest)
{
    WexRecoverInodeS t{};
    int64 llCount = 0;
    int iResult = 0;
    // The first pass decodes every record before the sort, so that the comparison function does
    // not meet a record too short for the field it reads.
    while ((iResult = NextRecord(oRecs, &t)) == 0) {
        ++llCount;
    }
    if (iResult < 0) {
        return "a record that is not an inode map record";
    }
    if (llCount == 0) {
        return "no records";
    }
    TraceMessageInline(3, 0, eTraceLevelNormal, "Sort inode map records by secondary inode number");
    // The first pass has left the file at its end, hence the rewind before sorting.
    if (RecsRewind(oRecs) != RECS_RESULT_OK || RecsSort(oRecs, CompareByFilerInode, nullptr) != RECS_RESULT_OK) {
        return "the records cannot be sorted";
    }
    // Starting at -1 in 64 bits lets filer inode 0 pass as the first record and still holds the
    // largest 32-bit number.
    int64 llPrevious = -1;
    while ((iResult = NextRecord(oRecs, &t)) == 0) {
        // After the sort, equal numbers stand next to each other: with 5, 7, 7 the third record
        // gives 7 <= 7 and the map is refused.
        if (static_cast<int64>(t.ulSecondaryInode) <= llPrevious) {
            return "Recover inode stream position error";
        }
        llPrevious = t.ulSecondaryInode;
    }
    if (iResult < 0) {
        return "a record that is not an inode map record";
    }
    // The length follows from the highest filer number and not from the record count: a highest
    // number of 9 takes ten record places even if just two records exist. The product is formed in
    // 64 bits, as in 32 it could wrap and seem to fit.
    if ((static_cast<uint64_t>(llPrevious) + 1) * WEX_INODE_MAP_RECORD > UINT32_MAX) {
        return "Inode map length does not fit its word";
    }
    *pulHighest = static_cast<uint32_t>(llPrevious);
    // Leaves the sorted file at its first record, where WexServerSendInodeMap starts its own
    // reading.
    return RecsRewind(oRecs) == RECS_RESULT_OK ? "" : "the records cannot be rewound";
}

// Wait condition for MsgWaitOnCallbackWithTimeout: TRUE ends the wait with the result set, FALSE
// keeps it going. The socket is tested before bSending, so a connection closed during the send is
// reported as an error even if bSending has been cleared.
BooleanT SendDone(MsgWaitResultE *peResult, void *oCookie)
{
    auto *o = static_cast<WexContextO>(oCookie);
    if (o->tSocket < 0) {
        *peResult = eMsgWaitResultError;
        return TRUE;
    }
    if (!o->bSending) {
        *peResult = eMsgWaitResultSuccess;
        return TRUE;
    }
    return FALSE;
}

void FinalResyncFailed(WexContextO o, long lHulmId)
{
    WexRequestO r = o->oRequest;
    // Logged before the state data is dropped. The Hulm number comes in by value, with -1 when no
    // candidate could be found to name.
    WexServerLog(goParent, WEX_RESYNC_ERROR_CODE, eKtLogLevelError,
                 "Resync of Hulm %ld failed for filer: %s, path: %s, source: %s.", lHulmId, Text(r->pstrFiler),
                 Text(r->pstrPath), Text(r->pstrSource));
    DropStateData(o);
    /* Closed before the filer's last word: the filer sees the resync fail. */
    WexServerFatalFormat(o, "Final resync of hulm %ld failed", lHulmId);
}

} // namespace

// Turns the filer's words into candidates and appends them to *pv. The candidates are built in a
// local vector and appended at the end, so *pv is unchanged when FALSE comes back.
bool WexResyncDecodeCandidates(const void *pb, size_t nBytes, long lCount, std::vector<WexSnapCandidateT> *pv)
{
    // The byte count must match exactly: two candidates need 72 bytes, and 71 or 73 are refused.
    // Testing this first also bounds the vector's size by the data at hand. The count is
    // multiplied as a 64-bit value.
    if (lCount <= 0 || static_cast<uint64_t>(lCount) * WEX_CANDIDATE_SIZE != nBytes) {
        return false;
    }
    kt::KtReader r(pb, nBytes);
    std::vector<WexSnapCandidateT> v(static_cast<size_t>(lCount));
    for (WexSnapCandidateT &t : v) {
        for (int32_t &l : t.alWord) {
            const uint8_t *p = r.Take(4);
            if (p == nullptr) {
                return false;
            }
            l = static_cast<int32_t>(kt::GetLe32(p));
        }
    }
    if (!r.AtEnd()) {
        return false;
    }
    pv->insert(pv->end(), v.begin(), v.end());
    return true;
}

BooleanT WexServerCheckSnapCandidates(WexContextO o)
{
    long lCount = 0;
    // The count was left by an earlier state as an integer object. An object of another class, or
    // none, leaves lCount at 0 and ends in the error below.
    if (o->oLastStateData != nullptr && ObjCheckType(o->oLastStateData, OBJ_INTEGER_MAGIC)) {
        lCount = static_cast<ObjIntegerO>(o->oLastStateData)->lValue;
    }
    DropStateData(o);
    if (lCount <= 0) {
        TraceMessageInline(4, lCount, eTraceLevelAlways, "Filer sent 0 restart candidates");
        return CandidateError(o, WEX_RESYNC_ERROR_GENERIC);
    }
    std::vector<WexSnapCandidateT> v;
    if (!WexResyncDecodeCandidates(o->atBuffer, static_cast<size_t>(lCount) * WEX_CANDIDATE_SIZE, lCount, &v)) {
        return CandidateError(o, WEX_RESYNC_ERROR_GENERIC);
    }
    KtHulmRestartReplyO oReply = MatchCandidates(o, v);
    if (oReply == nullptr) {
        return CandidateError(o, WEX_RESYNC_ERROR_GENERIC);
    }
    // Only the head of the listener's list is used; further matches are ignored.
    void *oFirst = nullptr;
    if (oReply->oCandidateList != nullptr && oReply->oCandidateList->oFirst != nullptr) {
        oFirst = oReply->oCandidateList->oFirst->oData;
    }
    if (oFirst == nullptr) {
        ObjRelease(oReply);
        WexServerLog(goParent, 0, eKtLogLevelInformation, "No restart candidates found");
        // No match is a normal answer and not an error. The word 0 goes out with oLastStateData
        // empty, which WexServerSnapCandidatesSent takes as the sign to receive another candidate
        // count.
        return WexServerQueueWord(o, eWexStatePutSnapCandidates, 0);
    }
    if (!ObjCheckType(oFirst, KT_HULM_RESTART_CANDIDATE_MAGIC)) {
        ObjRelease(oReply);
        TraceMessageInline(5, 0, eTraceLevelAlways, "Restart candidate of another class");
        return CandidateError(o, WEX_RESYNC_ERROR_GENERIC);
    }
    auto *oChosen = static_cast<KtHulmRestartCandidateO>(oFirst);
    // The candidate belongs to the reply's list, so it needs its own reference before the reply is
    // released; without it oChosen would dangle.
    ObjIncRefCount(oChosen);
    ObjRelease(oReply);
    // Same order as NewCandidate reads them, so the filer gets its candidate back in the layout it
    // used.
    const int32_t alWords[WEX_CANDIDATE_WORDS] = {
        oChosen->lHulmId, oChosen->lRootInode,    oChosen->lRootGeneration,    oChosen->lSnapId, oChosen->lCopyCount,
        oChosen->lSecond, oChosen->lMicrosecond, oChosen->lInodemapTreatment, oChosen->lIndex};
    TraceMessageInline(6, 0, eTraceLevelNormal, "Chose Hulm %ld snap %ld, treatment %ld, history %s",
                       static_cast<long>(oChosen->lHulmId), static_cast<long>(oChosen->lSnapId),
                       static_cast<long>(oChosen->lInodemapTreatment), Text(oChosen->pstrRestartHistoryPath));
    kt::PutLe32(o->atBuffer, 1);
    for (uint32_t i = 0; i < WEX_CANDIDATE_WORDS; ++i) {
        kt::PutLe32(o->atBuffer + 4 + 4 * i, static_cast<uint32_t>(alWords[i]));
    }
    // A resync after a break ends the candidate stage here: the reply goes out in
    // eWexStatePutReply, the candidate is not kept, and no inode map follows from this path. On
    // refusal CandidateError overwrites the words already placed in atBuffer.
    if (oChosen->lInodemapTreatment == KT_INODEMAP_RESYNC) {
        ObjRelease(oChosen);
        if (!BreakAllowed(o->lVersion)) {
            return CandidateError(o, WEX_RESYNC_ERROR_BREAK_REFUSED);
        }
        kt::PutLe32(o->atBuffer + kChosenReply, 0);
        return WexServerQueueSend(o, eWexStatePutReply, kBreakReply);
    }
    // Hands the reference taken above to the session. WexServerSnapCandidatesSent needs it for the
    // history path and WexServerInodeMapSent for the final resync.
    o->oLastStateData = oChosen;
    return WexServerQueueSend(o, eWexStatePutSnapCandidates, kChosenReply);
}

// Runs once the candidate answer is out and chooses the next step from oLastStateData: empty means
// another round of candidates, a valid candidate means its inode map, anything else ends with the
// word 1.
BooleanT WexServerSnapCandidatesSent(WexContextO o)
{
    if (o->oLastStateData == nullptr) {
        /* Nothing matched: the filer may offer more. */
        return WexServerQueueReceive(o, eWexStateGetNumCandSnaps, 4);
    }
    KtHulmRestartCandidateO oChosen = Chosen(o);
    if (oChosen == nullptr) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Invalid restart candidate data");
        return MapError(o);
    }
    if (oChosen->pstrRestartHistoryPath == nullptr || oChosen->pstrRestartHistoryPath[0] == '\0') {
        WexServerLog(goParent, 0, eKtLogLevelError, "No path to restart inode map");
        return MapError(o);
    }
    // Copied because the candidate owns the string and MapError, reachable from the next call,
    // releases the candidate.
    std::string strPath = oChosen->pstrRestartHistoryPath;
    // The result is not passed on: on failure WexServerSendInodeMap has already answered with the
    // word 1 or ended the session.
    WexServerSendInodeMap(o, strPath.c_str());
    return TRUE;
}

// Sends *pulBufOffset bytes of atBuffer and returns when they are out, so that the caller may
// refill the buffer. Messages are handled during the wait, so other handlers,
// WexServerInodeMapSent among them, can run before this returns.
BooleanT WexServerSendInodeMapBuffer(WexContextO o, uint32_t *pulBufOffset)
{
    if (!WexServerQueueSend(o, eWexStatePutInodeMap, *pulBufOffset)) {
        return FALSE;
    }
    TimeTimeoutO oTimeout = nullptr;
    long lMinutes = 0;
    CfgGetInteger(&lMinutes, "ketterow.cfg", "Wex", "Select TimeOut", 0);
    // The setting is in minutes, so 5 gives 300 seconds. With 0, the default, no timeout object is
    // made.
    if (lMinutes > 0) {
        TimeCreateAndSetTimeout(&oTimeout, lMinutes * 60, 0);
    }
    MsgWaitResultE eResult = MsgWaitOnCallbackWithTimeout(SendDone, o, oTimeout);
    if (oTimeout != nullptr) {
        ObjRelease(oTimeout);
    }
    *pulBufOffset = 0;
    return eResult == eMsgWaitResultSuccess ? TRUE : FALSE;
}

// Checks the map, then streams it through atBuffer one buffer behind the writer. Failures before
// the first byte are answered through MapError; after writing has begun the session is ended,
// because a word 1 could land in the middle of a map.
BooleanT WexServerSendInodeMap(WexContextO o, const char *pstrRestartPath)
{
    std::string strMap = std::string(Text(pstrRestartPath)) + "-inodemap";
    struct stat tStat;
    if (stat(strMap.c_str(), &tStat) != 0) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Restart inode map file %s does not exist.", strMap.c_str());
        MapError(o);
        return FALSE;
    }
    RecsO oRecs = nullptr;
    std::string strWrong = "the file cannot be opened";
    uint32_t ulHighest = 0;
    if (RecsOpen(&oRecs, strMap.c_str(), RECS_MODE_OPEN, kRecordBuffer, kSortMemory) == RECS_RESULT_OK) {
        strWrong = CheckMap(oRecs, &ulHighest);
    }
    if (!strWrong.empty()) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Inode map %s: %s", strMap.c_str(), strWrong.c_str());
        // The open may have failed without leaving a handle, so the close depends on the pointer
        // and not on which step went wrong.
        if (oRecs != nullptr) {
            RecsClose(&oRecs);
        }
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to send inode map records, file %s.", strMap.c_str());
        MapError(o);
        return FALSE;
    }
    /* The writer hands each full buffer over; it goes out once the next one (or the end) shows it is not the last. */
    uint32_t ulPending = 0;
    bool bSent = true;
    WexInodeMapWriter tWriter(
        [&](const uint8_t *pb, size_t n) {
            // With three buffers A, B and C: A is only stored, B's arrival sends A, C's arrival
            // sends B, and C is still pending after Finish. The wait inside the send must end
            // before the memcpy, which overwrites the bytes just sent.
            if (ulPending != 0 && !WexServerSendInodeMapBuffer(o, &ulPending)) {
                bSent = false;
                return false;
            }
            memcpy(o->atBuffer, pb, n);
            ulPending = static_cast<uint32_t>(n);
            return true;
        },
        WEX_BUFFER_SIZE);
    // The writer needs the highest filer number before the first record, one reason why CheckMap
    // has to read the whole file beforehand.
    bool bOk = tWriter.Begin(ulHighest);
    WexRecoverInodeS t{};
    int iResult = 0;
    while (bOk && (iResult = NextRecord(oRecs, &t)) == 0) {
        bOk = tWriter.Add(t);
    }
    // Success needs the true end of the file (1): a read error (-1) also leaves the loop and must
    // not be finished as a complete map.
    bOk = bOk && iResult == 1 && tWriter.Finish();
    RecsClose(&oRecs);
    // A failed send also makes the writer fail, so bSent is tested first to tell a lost connection
    // from a bad file.
    if (!bSent) {
        WexServerFatal(o, "Failed to send inode map records", nullptr);
        return FALSE;
    }
    if (!bOk || ulPending == 0) {
        /* The file changed under the check: nothing of it can be trusted. */
        WexServerFatalFormat(o, "Failed to send inode map records, file %s.", strMap.c_str());
        return FALSE;
    }
    // Set before queueing, since WexServerInodeMapSent reads it on completion to tell the last
    // buffer from the earlier ones.
    o->bAllDataSent = TRUE;
    return WexServerQueueSend(o, eWexStatePutInodeMap, ulPending);
}

BooleanT WexServerInodeMapSent(WexContextO o)
{
    if (!o->bAllDataSent) {
        /* One buffer of several: WexServerSendInodeMapBuffer waits for it. */
        return TRUE;
    }
    // Reset at once, so the flag does not carry over to a later send in this session.
    o->bAllDataSent = FALSE;
    KtHulmRestartCandidateO oChosen = Chosen(o);
    if (oChosen == nullptr) {
        TraceMessageInline(8, 0, eTraceLevelAlways, "Final resync of hulm failed");
        FinalResyncFailed(o, -1);
        return TRUE;
    }
    // Kept apart from oChosen, so that the failure report does not depend on the candidate after
    // the wait for the listener.
    long lHulmId = oChosen->lHulmId;
    /*
     * The filer's last word may come while the listener decides; it stays
     * unread until the verdict, so a refusal closes the connection before
     * the word is taken.
     */
    WexServerWatchReads(o, FALSE);
    if (!WexServerResyncRelationship(o, oChosen)) {
        FinalResyncFailed(o, lHulmId);
        return TRUE;
    }
    DropStateData(o);
    // The receive is queued before reading is watched again, so the session is already in
    // eWexStateDone when the filer's word is taken.
    BooleanT bQueued = WexServerQueueReceive(o, eWexStateDone, 4);
    WexServerWatchReads(o, TRUE);
    return bQueued;
}

// Asks the listener to carry out the resync. A missing reply and a reply without bSuccess both
// count as failure. The candidate stays the caller's, and closing the session after FALSE is left
// to WexServerInodeMapSent.
BooleanT WexServerResyncRelationship(WexContextO o, KtHulmRestartCandidateO oCandidate)
{
    if (o == nullptr || oCandidate == nullptr || !ObjCheckType(oCandidate, KT_HULM_RESTART_CANDIDATE_MAGIC)) {
        TraceMessageInline(9, 0, eTraceLevelAlways, "Final resync of hulm failed");
        return FALSE;
    }
    auto *oReply = static_cast<KtHulmResyncReplyO>(WexBackupListenerExchange(
        KT_HULM_RESYNC_REQUEST_MSG, oCandidate, KT_HULM_RESYNC_REPLY_MSG, KT_HULM_RESYNC_REPLY_MAGIC));
    bool bOk = oReply != nullptr && oReply->bSuccess;
    if (oReply != nullptr) {
        ObjRelease(oReply);
    }
    if (!bOk) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Final resync of hulm %ld failed",
                           static_cast<long>(oCandidate->lHulmId));
        return FALSE;
    }
    WexRequestO r = o->oRequest;
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Resync of Hulm %ld was successful for filer: %s, path: %s, source: %s.",
                 static_cast<long>(oCandidate->lHulmId), Text(r->pstrFiler), Text(r->pstrPath), Text(r->pstrSource));
    return TRUE;
}

// Sends one request to the listener and waits up to 300 seconds for a reply of the given type.
// NULL covers a failed send, a timeout and a reply whose object is not of class lMagic, so callers
// cannot tell these apart. A returned object must be released by the caller; the request is not
// released here.
void *WexBackupListenerExchange(MsgTypeT tRequest, void *oRequest, MsgTypeT tReply, long lMagic)
{
    if (!MsgSendObject(goKtListener, tRequest, oRequest)) {
        return nullptr;
    }
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, kReplyWaitSeconds, 0);
    MsgMessageO oMessage = nullptr;
    void *oReply = nullptr;
    if (MsgReceiveMsgTypeFromAddress(&oMessage, tReply, goKtListener, oTimeout) && oMessage != nullptr) {
        if (!KtRecGetMessageObject(&oReply, oMessage, lMagic)) {
            // The out value is reset so that nothing left by a failed extraction is returned as a
            // reply.
            oReply = nullptr;
        }
        ObjRelease(oMessage);
    }
    if (oTimeout != nullptr) {
        ObjRelease(oTimeout);
    }
    return oReply;
}
