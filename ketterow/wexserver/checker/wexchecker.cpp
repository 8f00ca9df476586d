/*
 * wexchecker.cpp - the checker's three negotiation stages and the
 * decoding of mismatch notices (see wexchecker.h).
 *
 * The listener's relationship reply of stage 1 is kept as the session's
 * last-state data and checked again by stages 2 and 3.  A listener that
 * does not answer or refuses is told to the filer in the stage-1 status,
 * after which the filer's close is awaited; identity mismatches, missing
 * last-state data and a source path too long for the path field end the
 * session with Wex error 1.
 */
#include "wexchecker.h"

#include <cstring>

#include "coding.h"
#include "ktrelrec.h"
#include "strbase.h"
#include "timebase.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexresync.h"

// Lets a checker session agree with the filer on a common snapshot in three request-and-answer
// steps, installed as state hooks. Each handler works in the session's one block buffer, atBuffer,
// and queues it together with the state to enter next; stages 2 and 3 change the filer's own bytes
// in place, so whatever they do not overwrite goes back as received. Stage 1 leaves the listener's
// reply in oLastStateData, and the later stages go on only while an object with that reply's magic
// is there. A stage that ends the session with an error still returns TRUE.
KT_TRACE_MODULE("WEXCHECK")

namespace {

// oLastStateData is a general object slot, so the magic is checked before the cast; an empty slot
// and an object of another type both give nullptr. No reference is added: the session still owns
// the reply and the caller must not release it.
KtHulmReplyO LastReply(WexContextO o)
{
    if (o->oLastStateData == nullptr || !ObjCheckType(o->oLastStateData, KT_HULM_REPLY_MAGIC)) {
        return nullptr;
    }
    return static_cast<KtHulmReplyO>(o->oLastStateData);
}

// Does no bounds check, so the caller must make sure that four bytes are there from nAt on.
int32_t WordAt(const ByteT *pb, size_t nAt)
{
    return static_cast<int32_t>(kt::GetLe32(pb + nAt));
}

/* A NUL-padded text field: the bytes up to the first NUL within the field. */
std::string Field(const kt::KtReader &r, size_t nAt, size_t nSize)
{
    std::string s(nSize, '\0');
    // A field that does not lie wholly inside the block comes back empty, not shortened.
    if (!r.PeekAt(nAt, s.data(), nSize)) {
        return "";
    }
    // Without the cut the string would keep its padding in its length. A field with no NUL keeps
    // all its bytes, so a full 16-byte owner gives 16 characters.
    s.resize(strnlen(s.c_str(), nSize));
    return s;
}

} // namespace

bool WexCheckerDecodeStage3(const void *pb, size_t n, WexCheckerStage3T *pt)
{
    kt::KtReader r(pb, n);
    // Only an exact block is decoded; on any other size *pt is left untouched.
    if (n != WEX_BLOCK_SIZE) {
        return false;
    }
    pt->strDestSnapName = Field(r, 0, 256);
    pt->strDestPath = Field(r, WEX_CHECKER_PATH_AT, WEX_CHECKER_PATH_SIZE);
    pt->strDestOwner = Field(r, 1300, 16);
    pt->strSourceOwner = Field(r, 1332, 16);
    pt->strVolume = Field(r, 1348, 256);
    // The four words of each side lie next to each other: i = 2, the second, is read at 1292 for
    // the destination and at 1324 for the source.
    for (size_t i = 0; i < 4; ++i) {
        uint8_t ab[4];
        pt->alDest[i] = r.PeekAt(1284 + 4 * i, ab, 4) ? static_cast<int32_t>(kt::GetLe32(ab)) : 0;
        pt->alSource[i] = r.PeekAt(1316 + 4 * i, ab, 4) ? static_cast<int32_t>(kt::GetLe32(ab)) : 0;
    }
    return true;
}

std::string WexCheckerDecodeMismatch(const void *pb, size_t n, WexMismatchNoticeT *pt)
{
    return WexMismatchNoticeDecode(pb, n, pt);
}

BooleanT WexBackupHandleCheckerNegStage1(WexContextO o)
{
    if (o == nullptr || o->oRequest == nullptr) {
        return FALSE;
    }
    auto *oRequest = static_cast<KtHulmRequestO>(KtRecNew(KT_HULM_REQUEST_MAGIC));
    KtHulmReplyO oReply = nullptr;
    // If no request record could be made, the exchange is skipped and oReply stays null, so the
    // filer gets the same status as for a listener that did not answer.
    if (oRequest != nullptr) {
        int64 llNow = TimeNowAsInt64();
        oRequest->lType = KT_HULM_REQUEST_COMPARE;
        oRequest->pstrSecondary =
            StrDuplicateIntoPool(o->oRequest->pstrFiler != nullptr ? o->oRequest->pstrFiler : "", MemGetDefaultPoolId());
        // The record will point at the session's request too, so a second reference is counted
        // before the pointer is stored.
        ObjIncRefCount(o->oRequest);
        oRequest->oWexRequest = o->oRequest;
        oRequest->lRootInode = 2;
        oRequest->lRootGeneration = 1;
        oRequest->lFsId = 1;
        oRequest->lCopyCount = 1;
        // The time is split as milliseconds: 1234567 gives second 1234 and microsecond 567 * 1000
        // = 567000.
        oRequest->lSecond = static_cast<int32_t>(llNow / 1000);
        oRequest->lMicrosecond = static_cast<int32_t>(llNow % 1000) * 1000;
        oRequest->lLag = 0;
        oRequest->lMirrorTime = static_cast<int32_t>(llNow / 1000);
        oReply = static_cast<KtHulmReplyO>(
            WexBackupListenerExchange(KT_HULM_REQUEST_MSG, oRequest, KT_HULM_REPLY_MSG, KT_HULM_REPLY_MAGIC));
        ObjRelease(oRequest);
    }
    // Clears what the filer sent, so bytes not set below go out as 0.
    memset(o->atBuffer, 0, WEX_BLOCK_SIZE);
    uint32_t ulStatus = WEX_CHECKER_STATUS_OK;
    if (oReply == nullptr) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to get common snapshot Hulm data from KtListener");
        ulStatus = WEX_CHECKER_STATUS_NO_LISTENER;
    } else if (!oReply->bSuccess) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Invalid Hulm/Snapshot requested");
        ulStatus = WEX_CHECKER_STATUS_REFUSED;
        // A refused reply is not kept, so it is released here and oLastStateData stays as it was.
        ObjRelease(oReply);
    }
    kt::PutLe32(o->atBuffer, ulStatus);
    if (ulStatus != WEX_CHECKER_STATUS_OK) {
        /* Nothing more to agree on: the filer's close is awaited. */
        WexServerRefusing(o);
        return WexServerQueueSend(o, eWexStatePutAbort, WEX_BLOCK_SIZE);
    }
    const uint32_t aul[] = {static_cast<uint32_t>(oReply->lHulmId), 2, 1, 1, 6};
    // Fills the words at 4, 8, 12, 16 and 20; the bound must match the number of entries in aul.
    for (size_t i = 0; i < 5; ++i) {
        kt::PutLe32(o->atBuffer + 4 + 4 * i, aul[i]);
    }
    // A reply kept earlier is released before the slot is reused. The new reply's reference then
    // passes to the session, which is why oReply is not released on this path.
    if (o->oLastStateData != nullptr) {
        ObjRelease(o->oLastStateData);
    }
    o->oLastStateData = oReply;
    return WexServerQueueSend(o, eWexStatePutChkFixNegStage1, WEX_BLOCK_SIZE);
}

BooleanT WexBackupHandleCheckerNegStage2(WexContextO o)
{
    if (o == nullptr) {
        return FALSE;
    }
    KtHulmReplyO oReply = LastReply(o);
    if (oReply == nullptr) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Unexpected 'last state' data");
        WexBackupOutputError(o, eWexErrorGeneric);
        return TRUE;
    }
    const ByteT *pb = o->atBuffer;
    WexRequestO r = o->oRequest;
    // The filer's words are stored in the request before the check, so they are there even when
    // the ids turn out not to match. They must also be read before the answer below overwrites the
    // same buffer.
    r->lHulmId = WordAt(pb, 4);
    r->lHulmRootInum = WordAt(pb, 8);
    r->lHulmRootGenNum = WordAt(pb, 12);
    r->lBaseSnapId = WordAt(pb, 16);
    r->lBaseSnapCopyCount = WordAt(pb, 20);
    r->lBaseSnapSecond = WordAt(pb, 24);
    r->lBaseSnapMicrosecond = WordAt(pb, 28);
    // Only the two ids decide; root inode, generation, copy count and times are not compared.
    if (r->lHulmId != oReply->lHulmId || r->lBaseSnapId != oReply->lSnapId) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Filer Hulm: %ld, GRAK Hulm: %ld, Filer SnapId: %ld, GRAK SnapId: %ld",
                           static_cast<long>(r->lHulmId), static_cast<long>(oReply->lHulmId),
                           static_cast<long>(r->lBaseSnapId), static_cast<long>(oReply->lSnapId));
        WexBackupOutputError(o, eWexErrorGeneric);
        return TRUE;
    }
    /* Words 8, 12, 20 and bytes 32-67 stay as received. */
    kt::PutLe32(o->atBuffer, 1);
    // Both ids were just found equal, so writing them changes nothing; the second and microsecond
    // may really differ, and the listener's values replace the filer's.
    kt::PutLe32(o->atBuffer + 4, static_cast<uint32_t>(oReply->lHulmId));
    kt::PutLe32(o->atBuffer + 16, static_cast<uint32_t>(oReply->lSnapId));
    kt::PutLe32(o->atBuffer + 24, static_cast<uint32_t>(oReply->lSecond));
    kt::PutLe32(o->atBuffer + 28, static_cast<uint32_t>(oReply->lMicrosecond));
    TraceMessageInline(3, 0, eTraceLevelNormal, "Stage 2 - sec: %ld, microsec: %ld", static_cast<long>(oReply->lSecond),
                       static_cast<long>(oReply->lMicrosecond));
    return WexServerQueueSend(o, eWexStatePutChkFixNegStage2, WEX_CHECKER_STAGE2_SIZE);
}

BooleanT WexBackupHandleCheckerNegStage3(WexContextO o)
{
    if (o == nullptr) {
        return FALSE;
    }
    // Only the presence of the stage 1 reply matters here; its contents are not used.
    if (LastReply(o) == nullptr) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Invalid last state data");
        WexBackupOutputError(o, eWexErrorGeneric);
        return TRUE;
    }
    WexCheckerStage3T t;
    // The decoded fields serve the trace alone. This must come before the path field is
    // overwritten, or the trace would show the source path as the destination.
    WexCheckerDecodeStage3(o->atBuffer, WEX_BLOCK_SIZE, &t);
    TraceMessageInline(5, 0, eTraceLevelNormal,
                       "DEST - snapname: %s, path: %s, destid: %ld, destcpcnt: %ld, destsec: %ld, destmicro: %ld, "
                       "snapowner: %s",
                       t.strDestSnapName.c_str(), t.strDestPath.c_str(), static_cast<long>(t.alDest[0]),
                       static_cast<long>(t.alDest[1]), static_cast<long>(t.alDest[2]), static_cast<long>(t.alDest[3]),
                       t.strDestOwner.c_str());
    TraceMessageInline(6, 0, eTraceLevelNormal,
                       "SOURCE - sourceid: %ld, sourcecpcnt: %ld, sourcesec: %ld, sourcemicro: %ld, "
                       "sourcesnapowner: %s, volname: %s",
                       static_cast<long>(t.alSource[0]), static_cast<long>(t.alSource[1]),
                       static_cast<long>(t.alSource[2]), static_cast<long>(t.alSource[3]), t.strSourceOwner.c_str(),
                       t.strVolume.c_str());
    const char *pstrSource = o->oRequest->pstrSource != nullptr ? o->oRequest->pstrSource : "";
    size_t nSource = strlen(pstrSource);
    // Equality is refused too, which leaves room for the closing NUL: the longest path taken is
    // 1024 bytes.
    if (nSource >= WEX_CHECKER_PATH_SIZE) {
        TraceMessageInline(7, static_cast<long>(nSource), eTraceLevelAlways, "Source path too long for stage 3");
        WexBackupOutputError(o, eWexErrorGeneric);
        return TRUE;
    }
    // The whole field is cleared first, so a source path shorter than the destination path leaves
    // no tail of it behind and is NUL-terminated.
    memset(o->atBuffer + WEX_CHECKER_PATH_AT, 0, WEX_CHECKER_PATH_SIZE);
    memcpy(o->atBuffer + WEX_CHECKER_PATH_AT, pstrSource, nSource);
    /* The filer's verification may take long: the negotiation's time limit ends here. */
    WexServerNegotiated(o);
    return WexServerQueueSend(o, eWexStatePutChkFixNegStage3, WEX_BLOCK_SIZE);
}

// Sets just the three checker entries, so hooks already in the set are kept.
void WexCheckerAddHooks(WexStateHooksT *ptHooks)
{
    ptHooks->pfnCheckerStage1 = WexBackupHandleCheckerNegStage1;
    ptHooks->pfnCheckerStage2 = WexBackupHandleCheckerNegStage2;
    ptHooks->pfnCheckerStage3 = WexBackupHandleCheckerNegStage3;
}
