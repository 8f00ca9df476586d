/*
 * wexstate.cpp - the Wex session state machine: the table of the 34 state
 * handlers, the version and command rules, the request block's branches,
 * both softlock rounds, the window size, the ICS word, the acknowledgement
 * and the checker's verification result.  Each handler runs when the run
 * its state queued is complete (wexserver.h) and queues the next one.
 *
 * Failures of the peer's input are answered on the wire (refusal words,
 * refusal blocks) or end the session through the engine; a handler
 * returns FALSE only when it cannot go on at all, which also ends it.
 */
#include "wexserver.h"

#include <cstdio>
#include <cstring>

#include "cfg.h"
#include "coding.h"
#include "msgapi.h"
#include "objwrap.h"
#include "trace.h"
#include "wexrequest.h"

// Drives one session as a chain of handlers: each reads the run that has just completed in
// atBuffer and queues the next send or receive, which also sets the next state. The chain starts
// with version, command and request block, and GetRequest then branches to the checker, the
// softlock rounds, the resync or the backup. The work beyond this exchange is done elsewhere,
// through the hooks, through messages posted to the process itself or through the engine. The
// access verdict and the softlock totals are file-level state that outlives a single handler call,
// so GetRequest has to set them before the first softlock length is read.
KT_TRACE_MODULE("WEXSTATE")

namespace {

// All hooks are null until WexServerSetStateHooks is called. CallHook turns a null one into a
// failed state, while GetMismatches accepts a missing hook.
WexStateHooksT gtHooks = {};

/*
 * The access check of a session with softlock rounds runs as soon as the
 * request block is read: a peer that is refused has its records read
 * past, never decoded, and gets its refusal when its round ends.
 */
enum class AccessE { Unchecked, Allowed, Refused };
// Stays Unchecked in a session without softlock rounds. GetRequest sets it just before the first
// round, and the first-round handlers then consult it for each record.
AccessE geAccess = AccessE::Unchecked;
/* The softlock data of the session so far (both rounds). */
unsigned long gulSoftlockBytes = 0;
// GetRequest resets both totals before the first round and nothing resets them between the rounds,
// so the second round can use only what the first one left.
unsigned long gulSoftlockEntries = 0;

// Reads a little-endian word at byte offset nAt of the buffer. It does not check that the current
// run reaches that far, so a caller must know the run holds nAt + 4 bytes; beyond it lie leftovers
// of earlier runs.
uint32_t Word(const WexContextO oContext, size_t nAt = 0)
{
    return kt::GetLe32(oContext->atBuffer + nAt);
}

/* A state whose content this build does not hold: it fails, which ends the session. */
BooleanT CallHook(BooleanT (*pfnHook)(WexContextO), WexContextO oContext, const char *pstrWhat)
{
    if (pfnHook != nullptr) {
        // The hook's result becomes the handler's result, so it is up to the hook to queue the
        // next run.
        return pfnHook(oContext);
    }
    TraceMessageInline(1, oContext->lState, eTraceLevelAlways, "No %s in this build (state %ld)", pstrWhat,
                       static_cast<long>(oContext->lState));
    return FALSE;
}

/* ---- Version and command ------------------------------------------------------------------------ */

BooleanT GetVersion(WexContextO oContext, void *)
{
    uint32_t ulWord = Word(oContext);
    TraceMessageInline(2, 0, eTraceLevelNormal, "Got a request for version %lx", static_cast<unsigned long>(ulWord));
    // Tested before the range check because 0 would also pass as a lowest version of 0 and be
    // answered with a refusal word, where this case ends the session without an answer.
    if (ulWord == 0) {
        WexServerFatal(oContext, "Secondary requested version 0", nullptr);
        return TRUE;
    }
    // The upper half is the filer's lowest version and the lower half its highest: 0x0004000B
    // gives 4 and 11.
    long lMinimum = static_cast<long>(ulWord >> 16);
    long lMaximum = static_cast<long>(ulWord & 0xFFFF);
    if (lMinimum <= 3) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Secondary supports versions %ld to %ld, needed version 4 or 11+",
                     lMinimum, lMaximum);
        // In this file WexServerRefusing comes before the refusal is queued, so the time limit for
        // the peer's close already applies while the refusal goes out.
        WexServerRefusing(oContext);
        return WexServerQueueWord(oContext, eWexStatePutAbort, 0);
    }
    // The answer is picked from the filer's highest version alone and rounded down to one the
    // agent speaks: 11 and above give 11, 6 to 10 give 6, anything lower gives 4. A word of
    // 0x00040008 is therefore answered with 6.
    long lVersion = lMaximum > 10 ? WEX_VERSION_ICS : lMaximum >= 6 ? WEX_VERSION_SOFTLOCKS : WEX_VERSION_OLD;
    oContext->lVersion = static_cast<int32_t>(lVersion);
    oContext->bGetSoftlocks = lVersion != WEX_VERSION_OLD ? TRUE : FALSE;
    TraceMessageInline(3, 0, eTraceLevelNormal, "Respond with version %lx", lVersion);
    return WexServerQueueWord(oContext, eWexStatePutVersion, static_cast<uint32_t>(lVersion));
}

BooleanT PutVersion(WexContextO oContext, void *)
{
    return WexServerQueueReceive(oContext, eWexStateGetCommand, 4);
}

// An accepted command is echoed to the peer as the answer, and an unknown one gets the refusal
// word. lCommand is set only for an accepted command, so later handlers can rely on it being one
// of the five cases here.
BooleanT GetCommand(WexContextO oContext, void *)
{
    uint32_t ulCommand = Word(oContext);
    TraceMessageInline(4, 0, eTraceLevelNormal, "WexServerStateGetCommand (START. Got command %ld",
                       static_cast<long>(static_cast<int32_t>(ulCommand)));
    switch (ulCommand) {
    case WEX_COMMAND_RESYNC:
    case WEX_COMMAND_COMPARE:
        // GetVersion may have switched softlock rounds on for version 6 or 11. These two commands
        // have none, so the flag must be cleared before GetRequest and the end of the transfer
        // look at it.
        oContext->bGetSoftlocks = FALSE;
        [[fallthrough]];
    case WEX_COMMAND_TRANSFER:
    case WEX_COMMAND_TRANSFER_2:
    case WEX_COMMAND_CHECKER:
        oContext->lCommand = static_cast<int32_t>(ulCommand);
        return WexServerQueueWord(oContext, eWexStatePutCommand, ulCommand);
    default:
        WexServerRefusing(oContext);
        return WexServerQueueWord(oContext, eWexStatePutAbort, static_cast<uint32_t>(WEX_COMMAND_REFUSED));
    }
}

BooleanT PutCommand(WexContextO oContext, void *)
{
    // Only version 11 sends a window size word ahead of the request block, and the checker omits
    // it even then. Waiting for the wrong one of the two would shift the rest of the exchange by
    // four bytes.
    if (oContext->lVersion <= 10 || oContext->lCommand == WEX_COMMAND_CHECKER) {
        return WexServerQueueReceive(oContext, eWexStateGetRequest, WEX_REQUEST_BLOCK_SIZE);
    }
    return WexServerQueueReceive(oContext, eWexStateGetWindowSize, 4);
}

BooleanT GetWindowSize(WexContextO oContext, void *)
{
    TraceMessageInline(5, 0, eTraceLevelVerbose, "Window size %lu (not used)",
                       static_cast<unsigned long>(Word(oContext)));
    return WexServerQueueReceive(oContext, eWexStateGetRequest, WEX_REQUEST_BLOCK_SIZE);
}

/* ---- The request block ------------------------------------------------------------------------------ */

/* A resync is allowed above version 10, or from ketterow.cfg [Wex] "Resync Version" on when it can be read. */
bool ResyncAllowed(long lVersion)
{
    if (lVersion > 10) {
        TraceMessageInline(6, 0, eTraceLevelNormal, "Filer version %ld, Resync enabled", lVersion);
        return true;
    }
    long lResyncVersion = 11;
    // The setting can open the resync to older filers: with "Resync Version" at 6, version 6
    // passes and version 4 does not. When the setting cannot be read, the && yields false and the
    // resync is refused.
    return CfgGetInteger(&lResyncVersion, "ketterow.cfg", "Wex", "Resync Version", 11) && lVersion >= lResyncVersion;
}

/* The access check of the sessions that never reach the backup driver; FALSE after the refusal was queued. */
bool AccessAllowed(WexContextO oContext, bool bBlockReply)
{
    // After a false result the refusal is already queued, so the caller must queue nothing more
    // and return TRUE; returning FALSE would end the session before the peer gets its answer.
    if (WexCheckAccess(oContext->tSocket)) {
        return true;
    }
    WexLogAccessDenied(oContext->oRequest);
    WexServerRefusing(oContext);
    if (bBlockReply) {
        /* The checker's stage-1 reply: status in the first word, every other byte 0. */
        memset(oContext->atBuffer, 0, WEX_BLOCK_SIZE);
        kt::PutLe32(oContext->atBuffer, eWexErrorAllow);
        WexServerQueueSend(oContext, eWexStatePutAbort, WEX_BLOCK_SIZE);
    } else {
        WexServerQueueWord(oContext, eWexStatePutAbort, eWexErrorAllow);
    }
    return false;
}

// Stands in for a text the request block did not supply, because a null pointer must not reach a
// %s in the trace calls.
const char *Text(const char *pstr)
{
    return pstr != nullptr ? pstr : "";
}

BooleanT GetRequest(WexContextO oContext, void *)
{
    WexRequestO oRequest = nullptr;
    // Version and command are passed along with the block for decoding. A block that cannot be
    // decoded ends the session without a reply on the wire.
    if (!WexRequestDecode(&oRequest, oContext->atBuffer, WEX_REQUEST_BLOCK_SIZE, oContext->lVersion,
                          oContext->lCommand, nullptr)) {
        return FALSE;
    }
    // The context owns one request. The old one is released only after the new block has been
    // decoded, so a failed decode leaves the context with a valid pointer.
    if (oContext->oRequest != nullptr) {
        ObjRelease(oContext->oRequest);
    }
    oContext->oRequest = oRequest;

    // The checker leaves here, before the softlock test, since bGetSoftlocks may still be set for
    // it from the version exchange.
    if (oContext->lCommand == WEX_COMMAND_CHECKER) {
        TraceMessageInline(7, 0, eTraceLevelNormal, "Extended options 0x%x",
                           static_cast<unsigned>(oRequest->lExtendedOptions));
        if (!AccessAllowed(oContext, true)) {
            return TRUE;
        }
        return CallHook(gtHooks.pfnCheckerStage1, oContext, "checker negotiation");
    }
    TraceMessageInline(8, 0, eTraceLevelNormal, "Filer %s", Text(oRequest->pstrFiler));
    TraceMessageInline(9, 0, eTraceLevelNormal, "Path %s", Text(oRequest->pstrPath));
    TraceMessageInline(10, 0, eTraceLevelNormal, "Source %s", Text(oRequest->pstrSource));
    TraceMessageInline(11, 0, eTraceLevelNormal, "Extended options 0x%x",
                       static_cast<unsigned>(oRequest->lExtendedOptions));
    TraceMessageInline(12, 0, eTraceLevelVerbose, "Restart snapshot %ld/%ld at %ld.%06ld, sync point %ld",
                       static_cast<long>(oRequest->lRestartSnapId), static_cast<long>(oRequest->lRestartSnapCopyCount),
                       static_cast<long>(oRequest->lRestartSnapSecond),
                       static_cast<long>(oRequest->lRestartSnapMicrosecond),
                       static_cast<long>(oRequest->lRestartSyncPoint));
    TraceMessageInline(13, 0, eTraceLevelVerbose, "Hulm %ld root %ld/%ld fsid %ld",
                       static_cast<long>(oRequest->lHulmId), static_cast<long>(oRequest->lHulmRootInum),
                       static_cast<long>(oRequest->lHulmRootGenNum), static_cast<long>(oRequest->lHulmRootFsid));

    if (oContext->bGetSoftlocks) {
        ListReleaseAll(oContext->oSoftlocks);
        gulSoftlockBytes = 0;
        gulSoftlockEntries = 0;
        // The verdict is only stored here. A refused peer still sends its whole round, and
        // KeepSoftlock uses the verdict to skip the records.
        geAccess = WexCheckAccess(oContext->tSocket) ? AccessE::Allowed : AccessE::Refused;
        if (geAccess == AccessE::Refused) {
            TraceMessageInline(30, 0, eTraceLevelNormal, "Peer not on the access list: its softlocks are not read");
        }
        return WexServerQueueReceive(oContext, eWexStateGetSoftlockLength1, 4);
    }
    // Access is checked before the version, so a peer that is not on the list learns nothing about
    // whether a resync would be possible.
    if (oContext->lCommand == WEX_COMMAND_RESYNC) {
        if (!AccessAllowed(oContext, false)) {
            return TRUE;
        }
        if (ResyncAllowed(oContext->lVersion)) {
            WexServerNegotiated(oContext);
            return WexServerQueueWord(oContext, eWexStatePutResyncConf, 0);
        }
        WexServerLog(goParent, 0, eKtLogLevelError,
                     "Incompatible Data Torvik version for resync. See the Dromley documentation for details");
        memset(oContext->atBuffer, 0, WEX_BUFFER_SIZE);
        WexServerRefusing(oContext);
        return WexServerQueueWord(oContext, eWexStatePutAbort, eWexErrorNotEnabled);
    }
    // Reached by commands 21 and 22 at version 4 and by command 31 at any version, the cases with
    // no softlock round before the stream. No run is queued here, so the connection stays idle
    // until the backup sends.
    WexServerStartBackup(oContext);
    return TRUE;
}

BooleanT PutReply(WexContextO oContext, void *)
{
    if (oContext->bGetSoftlocks) {
        return WexServerQueueReceive(oContext, eWexStateGetSoftlockLength1, 4);
    }
    return WexServerQueueReceive(oContext, eWexStateDone, 0);
}

/* ---- Softlock rounds -------------------------------------------------------------------------------- */

/*
 * More softlock data than a session may send.  A peer that is not on the
 * access list gets the access refusal at once; an allowed filer gets error
 * reply 1 in the first round, and in the second the session ends.
 */
BooleanT SoftlockDataRefused(WexContextO oContext, bool bFirstRound)
{
    if (bFirstRound && geAccess == AccessE::Refused) {
        WexLogAccessDenied(oContext->oRequest);
    } else {
        WexServerLog(goParent, 0, eKtLogLevelError,
                     "Filer sent more softlock data than a session may hold (%lu bytes, %lu entries): "
                     "transfer refused",
                     WEX_SOFTLOCK_SESSION_BYTES, WEX_SOFTLOCK_SESSION_ENTRIES);
    }
    // Done for both rounds, so that a round cut off half-way leaves no partial set of softlocks
    // behind.
    ListReleaseAll(oContext->oSoftlocks);
    if (!bFirstRound) {
        WexServerFatal(oContext, "Softlock data over the limit after the stream: transfer not acknowledged", nullptr);
        return TRUE;
    }
    oContext->bGetSoftlocks = FALSE;
    WexErrorReplyEncode(oContext->atBuffer, WEX_STREAM_BLOCK,
                        geAccess == AccessE::Refused ? eWexErrorAllow : eWexErrorGeneric);
    WexServerRefusing(oContext);
    return WexServerQueueSend(oContext, eWexStatePutAbort, WEX_STREAM_BLOCK);
}

/* A length word: 1 ends the round, 2 to the buffer's size is a record, anything else ends the session. */
BooleanT SoftlockLength(WexContextO oContext, long lDataState)
{
    uint32_t ulLength = Word(oContext);
    TraceMessageInline(14, 0, eTraceLevelVerbose, "Get a %ld byte softlock", static_cast<long>(ulLength));
    // Lengths above the buffer's size are refused before the cast to int32_t below and before a
    // receive that could not fit.
    if (ulLength == 0 || ulLength > WEX_BUFFER_SIZE) {
        WexServerFatalFormat(oContext, "Softlock record length %lu is not valid (1 to %lu bytes)",
                             static_cast<unsigned long>(ulLength), WEX_BUFFER_SIZE);
        return TRUE;
    }
    if (ulLength > 1) {
        // The record is charged before it is received. The total never passes the limit, so the
        // subtraction cannot wrap. After a first record of 2,166,784 bytes, 2,027,520 of the
        // 4,194,304 are left and a second record of that size is refused.
        if (ulLength > WEX_SOFTLOCK_SESSION_BYTES - gulSoftlockBytes) {
            return SoftlockDataRefused(oContext, lDataState == eWexStateGetSoftlockData1);
        }
        gulSoftlockBytes += ulLength;
    }
    oContext->lSoftlockLength = static_cast<int32_t>(ulLength);
    // The end mark goes this way too: a length of 1 queues a receive of one byte, and the data
    // handler recognises the end of the round by lSoftlockLength being 1 once that byte is in.
    return WexServerQueueReceive(oContext, lDataState, ulLength);
}

/* Offsets of a softlock record's info-entry count and of its first info entry. */
constexpr size_t kSoftlockCountAt = 20;
// Also the smallest record whose entry count is looked at; a shorter one goes to the decoder
// without being charged.
constexpr size_t kSoftlockInfoAt = 128;

/* Keeps a received record unless its round was refused; FALSE when the session's entries are used up. */
bool KeepSoftlock(WexContextO oContext, bool bFirstRound)
{
    if (bFirstRound && geAccess == AccessE::Refused) {
        return true; /* read past, never decoded */
    }
    // The test below divides the room instead of multiplying the count, so a huge count cannot
    // overflow. A record of 168 bytes has room for (168 - 128) / 8 = 5 entries: a count of 5 is
    // charged, while a count of 6 is left to the decoder and costs nothing.
    size_t nLength = static_cast<size_t>(oContext->lSoftlockLength);
    /* A count the record cannot hold (8 bytes an entry at least) is the decoder's to drop. */
    if (nLength >= kSoftlockInfoAt && Word(oContext, kSoftlockCountAt) <= (nLength - kSoftlockInfoAt) / 8) {
        unsigned long ulEntries = Word(oContext, kSoftlockCountAt);
        if (ulEntries > WEX_SOFTLOCK_SESSION_ENTRIES - gulSoftlockEntries) {
            return false;
        }
        // Charged before decoding, so entries of a record that is dropped afterwards still use up
        // the session's allowance.
        gulSoftlockEntries += ulEntries;
    }
    // Whether the record was kept or dropped is not reported back: a dropped record does not end
    // the round.
    WexServerSaveSoftLock(oContext);
    return true;
}

long SoftlockCount(const WexContextO oContext)
{
    long lCount = 0;
    ListGetItemCount(oContext->oSoftlocks, &lCount);
    return lCount;
}

BooleanT GetSoftlockLength1(WexContextO oContext, void *)
{
    return SoftlockLength(oContext, eWexStateGetSoftlockData1);
}

BooleanT GetSoftlockData1(WexContextO oContext, void *)
{
    // The first round ends by starting the backup, and that applies to a refused peer as well. No
    // receive is queued here.
    if (oContext->lSoftlockLength == 1) {
        TraceMessageInline(15, 0, eTraceLevelNormal, "Got %ld softlocks", SoftlockCount(oContext));
        WexServerStartBackup(oContext);
        return TRUE;
    }
    if (!KeepSoftlock(oContext, true)) {
        return SoftlockDataRefused(oContext, true);
    }
    return WexServerQueueReceive(oContext, eWexStateGetSoftlockLength1, 4);
}

BooleanT GetSoftlockLength2(WexContextO oContext, void *)
{
    return SoftlockLength(oContext, eWexStateGetSoftlockData2);
}

BooleanT GetSoftlockData2(WexContextO oContext, void *)
{
    // The second round follows the stream, so its end leads to the four-byte acknowledgement and
    // not to a backup.
    if (oContext->lSoftlockLength == 1) {
        TraceMessageInline(16, 0, eTraceLevelNormal, "Got all softlocks");
        return WexServerQueueReceive(oContext, eWexStateGetAck, 4);
    }
    if (!KeepSoftlock(oContext, false)) {
        return SoftlockDataRefused(oContext, false);
    }
    return WexServerQueueReceive(oContext, eWexStateGetSoftlockLength2, 4);
}

/* ---- The end of a transfer ----------------------------------------------------------------------- */

BooleanT GetAck(WexContextO oContext, void *)
{
    // The cast through int32_t keeps the sign where long has 64 bits: 0xFFFFFFFF becomes -1, not
    // 4294967295.
    long lAck = static_cast<long>(static_cast<int32_t>(Word(oContext)));
    ObjIntegerO oAck = ObjIntegerNew(lAck);
    if (oAck == nullptr) {
        return FALSE;
    }
    // The verdict on the value is left to the receiver of the message. The handler's own reference
    // is released whether or not the post worked, and a failed post makes the handler return
    // FALSE.
    BooleanT bPosted = MsgSendObjectToSelf(KT_BACKUP_ACK_MSG, oAck);
    ObjRelease(oAck);
    /* Nothing is expected until the backup answers the acknowledgement. */
    return bPosted && WexServerQueueReceive(oContext, eWexStateGetAck, 0);
}

BooleanT PutAck(WexContextO oContext, void *)
{
    return WexServerQueueReceive(oContext, eWexStateDone, 0);
}

BooleanT PutAbort(WexContextO oContext, void *)
{
    return WexServerRefusalSent(oContext);
}

// Serves the states that have nothing to queue when their run completes. For PutNegReply, for
// example, the sender is WexOutputData, which waits for the bytes itself.
BooleanT Nothing(WexContextO, void *)
{
    return TRUE;
}

BooleanT PutChunk(WexContextO oContext, void *)
{
    return WexServerChunkSent(oContext);
}

BooleanT GetIcs(WexContextO oContext, void *)
{
    // The value is traced but not tested; what the engine is told is that the word has arrived.
    TraceMessageInline(17, 0, eTraceLevelNormal, "In state ICS, value %ld",
                       static_cast<long>(static_cast<int32_t>(Word(oContext))));
    return WexServerIcsReceived(oContext);
}

/* ---- The checker ------------------------------------------------------------------------------------- */

BooleanT PutChkFixNegStage1(WexContextO oContext, void *)
{
    // The sizes of the checker's runs alternate with its stages: 68 bytes for stage 2, then a
    // whole block for stage 3. The hook of each stage reads its run from offset 0 of the buffer.
    return WexServerQueueReceive(oContext, eWexStateGetChkFixNegStage2, 68);
}

BooleanT GetChkFixNegStage2(WexContextO oContext, void *)
{
    return CallHook(gtHooks.pfnCheckerStage2, oContext, "checker stage 2");
}

BooleanT PutChkFixNegStage2(WexContextO oContext, void *)
{
    return WexServerQueueReceive(oContext, eWexStateGetChkFixNegStage3, WEX_BLOCK_SIZE);
}

BooleanT GetChkFixNegStage3(WexContextO oContext, void *)
{
    return CallHook(gtHooks.pfnCheckerStage3, oContext, "checker stage 3");
}

BooleanT PutChkFixNegStage3(WexContextO oContext, void *)
{
    // After the last negotiation reply the next run expected here is the block with the
    // verification result.
    return WexServerQueueReceive(oContext, eWexStateWaitCompareSuccess, WEX_BLOCK_SIZE);
}

/* Offset of the notice kind in a mismatch block, and the two kinds. */
constexpr size_t kMismatchKindAt = 8;
constexpr uint32_t kMismatchNotice = 8;
constexpr uint32_t kMismatchEnd = 9;

// Turns a notice block into a message to the process itself, so that the work on it is done by
// that message's handler. The messages carry no object; an unknown kind is traced and does not end
// the session.
BooleanT GetMismatches(WexContextO oContext, void *)
{
    uint32_t ulKind = Word(oContext, kMismatchKindAt);
    if (ulKind == kMismatchNotice) {
        TraceMessageInline(18, 0, eTraceLevelVerbose, "Got mismatch message");
        MsgSendObjectToSelf(KT_BLOCK_MISMATCH_MSG, nullptr);
    } else if (ulKind == kMismatchEnd) {
        TraceMessageInline(19, 0, eTraceLevelNormal, "Got end of mismatchs message");
        MsgSendObjectToSelf(KT_BLOCK_MISMATCH_END_MSG, nullptr);
    } else {
        TraceMessageInline(20, static_cast<long>(ulKind), eTraceLevelAlways,
                           "Unexpected message, expecting mismatch message");
    }
    // Called for every kind of notice, the unexpected one included. Without a hook the state
    // succeeds but queues no further run.
    return gtHooks.pfnMismatch != nullptr ? gtHooks.pfnMismatch(oContext) : TRUE;
}

BooleanT WaitCompareSuccess(WexContextO oContext, void *)
{
    // Only the value 2 in the first word counts as success. Either result is just logged, and the
    // session goes on to the same closing block.
    if (Word(oContext) == 2) {
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Verification operation succeeded.");
    } else {
        WexServerLog(goParent, 0, eKtLogLevelError, "Verification operation failed.");
    }
    return WexServerQueueReceive(oContext, eWexStateWaitCompareEnd, WEX_BLOCK_SIZE);
}

BooleanT WaitCompareEnd(WexContextO, void *)
{
    // The content of the closing block is not looked at; its arrival alone ends the operation, by
    // a message to the process itself.
    WexServerLog(goParent, 0, eKtLogLevelInformation, "Backup Complete");
    TraceMessageInline(21, 0, eTraceLevelAlways, "------------- Done ---------------");
    MsgSendObjectToSelf(KT_BACKUP_DONE_MSG, nullptr);
    return TRUE;
}

/* ---- The resync -------------------------------------------------------------------------------------- */

constexpr uint32_t kCandidateSize = 36;

BooleanT PutResyncConf(WexContextO oContext, void *)
{
    return WexServerQueueReceive(oContext, eWexStateGetNumCandSnaps, 4);
}

BooleanT GetNumCandSnaps(WexContextO oContext, void *)
{
    long lCount = static_cast<long>(static_cast<int32_t>(Word(oContext)));
    TraceMessageInline(22, 0, eTraceLevelNormal, "Filer will send %ld snaps", lCount);
    // The buffer takes 2,166,784 / 36 = 60,188 whole candidates, so a count of 60,189 is refused.
    // This bound also keeps the product in the receive below within 32 bits.
    if (lCount > static_cast<long>(WEX_BUFFER_SIZE / kCandidateSize)) {
        WexServerFatalFormat(oContext, "Filer announced %ld restart candidates; at most %lu fit the transfer buffer",
                             lCount, WEX_BUFFER_SIZE / kCandidateSize);
        return TRUE;
    }
    /* The count goes to the candidates' state with the run. */
    if (oContext->oLastStateData != nullptr) {
        // The context owns the object in this field, so the one left by an earlier state has to be
        // released before it is replaced.
        ObjRelease(oContext->oLastStateData);
    }
    oContext->oLastStateData = ObjIntegerNew(lCount);
    if (lCount <= 0) {
        // With no candidates there is no run to wait for, and a receive of 0 bytes would mean
        // waiting for the peer's close. The handler therefore enters the next state by hand and
        // calls its hook at once. A negative count, such as -1 from 0xFFFFFFFF, takes the same
        // path.
        oContext->lState = eWexStateGetSnapCandidates;
        oContext->ulLeft = 0;
        return CallHook(gtHooks.pfnSnapCandidates, oContext, "restart candidate check");
    }
    return WexServerQueueReceive(oContext, eWexStateGetSnapCandidates, static_cast<uint32_t>(lCount) * kCandidateSize);
}

BooleanT GetSnapCandidates(WexContextO oContext, void *)
{
    return CallHook(gtHooks.pfnSnapCandidates, oContext, "restart candidate check");
}

BooleanT PutSnapCandidates(WexContextO oContext, void *)
{
    return CallHook(gtHooks.pfnPutSnapCandidates, oContext, "restart inode map");
}

BooleanT PutInodeMap(WexContextO oContext, void *)
{
    return CallHook(gtHooks.pfnPutInodeMap, oContext, "restart inode map");
}

// The stage 1 hook is called by GetRequest as soon as the checker's request is decoded and the
// peer allowed, so there is nothing left to do in this state.
BooleanT GetChkFixNegStage1(WexContextO, void *)
{
    return TRUE;
}

} // namespace

// The state number is the index, so the rows must stay in the order of the eWexState enumeration.
// A surplus row does not compile and a missing last one leaves a null handler that
// WexServerStateHandler rejects, but two swapped rows go unnoticed.
const WexStateT gaWexStateTable[eWexStateCount] = {
    {"Done", Nothing},
    {"GetVersion", GetVersion},
    {"GetCommand", GetCommand},
    {"GetRequest", GetRequest},
    {"PutVersion", PutVersion},
    {"PutCommand", PutCommand},
    {"PutReply", PutReply},
    {"GetAck", GetAck},
    {"PutAck", PutAck},
    {"PutAbort", PutAbort},
    {"PutRequest", Nothing},
    {"GetChunk", Nothing},
    {"PutChunk", PutChunk},
    {"GetSoftlockLength1", GetSoftlockLength1},
    {"GetSoftlockData1", GetSoftlockData1},
    {"GetSoftlockLength2", GetSoftlockLength2},
    {"GetSoftlockData2", GetSoftlockData2},
    {"GetWindowSize", GetWindowSize},
    {"GetChkFixNegStage1", GetChkFixNegStage1},
    {"PutChkFixNegStage1", PutChkFixNegStage1},
    {"GetChkFixNegStage2", GetChkFixNegStage2},
    {"PutChkFixNegStage2", PutChkFixNegStage2},
    {"GetChkFixNegStage3", GetChkFixNegStage3},
    {"PutChkFixNegStage3", PutChkFixNegStage3},
    {"GetMismatches", GetMismatches},
    {"PutNegReply", Nothing},
    {"GetICS", GetIcs},
    {"WaitCompareSuccess", WaitCompareSuccess},
    {"WaitCompareEnd", WaitCompareEnd},
    {"PutResyncConf", PutResyncConf},
    {"GetNumCandSnaps", GetNumCandSnaps},
    {"GetSnapCandidates", GetSnapCandidates},
    {"PutSnapCandidates", PutSnapCandidates},
    {"PutInodeMap", PutInodeMap},
};

void WexServerSetStateHooks(const WexStateHooksT *ptHooks)
{
    // The hooks are copied as a set, so the caller's structure need not outlive the call. A later
    // call replaces all of them, and a member left null there removes the earlier hook.
    gtHooks = ptHooks != nullptr ? *ptHooks : WexStateHooksT{};
}

BooleanT WexServerStateHandler(WexContextO oContext, void *pData)
{
    // The context's type is checked before any field is read. No state is known at this point,
    // hence the -1 in the log line.
    if (oContext == nullptr || !ObjCheckType(oContext, WEX_CONTEXT_MAGIC)) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Internal error in state %ld.", -1L);
        return FALSE;
    }
    long lState = oContext->lState;
    TraceMessageInline(23, 0, eTraceLevelVerbose, "Calling handler for state %ld.", lState);
    // lState indexes the table directly, so both ends of the range are checked before the lookup;
    // the null test then covers a row without a handler.
    if (lState < 0 || lState >= eWexStateCount || gaWexStateTable[lState].pfnHandler == nullptr) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to find handler for message state %ld.", lState);
        return FALSE;
    }
    return gaWexStateTable[lState].pfnHandler(oContext, pData);
}

void WexServerSaveSoftLock(WexContextO oWexContext)
{
    long lCount = SoftlockCount(oWexContext);
    // Checked before decoding, so a full list costs no further work: with 10,000 records held, the
    // next one is dropped. The session goes on, unlike when the byte or entry allowance is
    // exceeded.
    if (lCount >= WEX_MAX_SOFTLOCKS_PER_ROUND) {
        TraceMessageInline(24, lCount, eTraceLevelAlways, "softlock dropped: the round already holds %ld", lCount);
        return;
    }
    KtWexSoftlockO oLock = nullptr;
    long lDetail = 0;
    // lDetail changes its meaning with the result: the record's length, the magic found, the
    // announced entry count or the position of the bad entry. Each case below traces it
    // accordingly.
    WexSoftlockResultE eResult = WexSoftlockDecode(&oLock, oWexContext->atBuffer,
                                                   static_cast<size_t>(oWexContext->lSoftlockLength), &lDetail);
    switch (eResult) {
    case eWexSoftlockOk:
        // Once pushed, the softlock belongs to the list and goes with ListReleaseAll. If the push
        // fails it is still owned here and has to be released.
        if (!ListPushLastItem(oWexContext->oSoftlocks, &oLock)) {
            ObjRelease(oLock);
        }
        return;
    case eWexSoftlockShort:
        TraceMessageInline(25, 0, eTraceLevelAlways, "softlock %ld bytes need at least 128", lDetail);
        return;
    case eWexSoftlockBadMagic:
        TraceMessageInline(26, 0, eTraceLevelAlways, "magic %ld not 49086", lDetail);
        return;
    case eWexSoftlockBadCount:
        TraceMessageInline(27, 0, eTraceLevelAlways, "softlock of %ld bytes cannot hold %ld info entries",
                           static_cast<long>(oWexContext->lSoftlockLength), lDetail);
        return;
    case eWexSoftlockBadEntry:
        TraceMessageInline(28, 0, eTraceLevelAlways, "softlock info entry at %ld does not fit the record", lDetail);
        return;
    case eWexSoftlockNoMemory:
        TraceMessageInline(29, 0, eTraceLevelAlways, "softlock dropped: out of memory");
        return;
    }
}
