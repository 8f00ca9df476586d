/*
 * wexrequest.cpp - decoder and encoders of the request block and of the
 * softlock records; the layouts are in wexrequest.h.  Every read goes
 * through the bounded reader, so no input reaches past its record.
 */
#include "wexrequest.h"

#include <cstring>
#include <string>

#include "coding.h"
#include "list.h"
#include "mem.h"
#include "strbase.h"
#include "trace.h"

// Converts request blocks and softlock records between wire bytes and the records the rest of the
// program uses. Tables pairing a byte offset with a record member drive both directions for the
// plain words, so reading and writing cannot disagree on a position. Decoders check sizes first,
// then fill a fresh record and hand it over only when it is complete; the caller releases it. The
// two request encoders share one routine and differ in the version words and the compression
// level. Softlock records add a variable list of entries, which is walked with a bounds check at
// each step.
KT_TRACE_MODULE("WEXREQ")

namespace {

// Gives the record its own copy in the default pool. The copy goes through c_str(), so it would
// end at a NUL inside the string.
char *Copy(const std::string &str)
{
    return StrDuplicateIntoPool(str.c_str(), MemGetDefaultPoolId());
}

/* A string field; the empty string (and the bit in *plBad) when it has no NUL inside its width. */
char *StringField(const kt::KtReader &tBlock, size_t nAt, size_t nWidth, long lBadBit, long *plBad)
{
    // Works on a copy, so seeking here does not move the caller's reader and the fields can be
    // read in any order.
    kt::KtReader tField = tBlock;
    std::string str;
    if (!tField.Seek(nAt) || !tField.FixedString(&str, nWidth)) {
        *plBad |= lBadBit;
        // Discards whatever the failed read may have left, so an unterminated field is empty and
        // never half a name.
        str.clear();
    }
    return Copy(str);
}

// Does no bounds check of its own: the caller must already know that nAt + 4 lies inside the
// block. The cast keeps the bits, so 0xFFFFFFFF comes back as -1.
int32_t Word(const ByteT *pbBlock, size_t nAt)
{
    return static_cast<int32_t>(kt::GetLe32(pbBlock + nAt));
}

// One row links a little-endian word in the block to its member. A word that all ordinary requests
// carry needs only a new row to be both decoded and encoded.
struct WordFieldS {
    size_t nAt;
    // Takes int32_t members only, whatever prefix their names carry.
    int32_t WexRequestS::*pField;
};

/* The words every non-checker request carries, in block order (the compression level apart). */
const WordFieldS gatWords[] = {
    {WEX_REQUEST_AT_BASE_SNAP_ID, &WexRequestS::lBaseSnapId},
    {WEX_REQUEST_AT_BASE_SNAP_COPY_COUNT, &WexRequestS::lBaseSnapCopyCount},
    {WEX_REQUEST_AT_BASE_SNAP_SECOND, &WexRequestS::lBaseSnapSecond},
    {WEX_REQUEST_AT_BASE_SNAP_MICROSECOND, &WexRequestS::lBaseSnapMicrosecond},
    {WEX_REQUEST_AT_RESTART_SNAP_ID, &WexRequestS::lRestartSnapId},
    {WEX_REQUEST_AT_RESTART_SNAP_COPY_COUNT, &WexRequestS::lRestartSnapCopyCount},
    {WEX_REQUEST_AT_RESTART_SNAP_SECOND, &WexRequestS::lRestartSnapSecond},
    {WEX_REQUEST_AT_RESTART_SNAP_MICROSECOND, &WexRequestS::lRestartSnapMicrosecond},
    {WEX_REQUEST_AT_RESTART_SYNC_POINT, &WexRequestS::lRestartSyncPoint},
    {WEX_REQUEST_AT_HULM_ID, &WexRequestS::lHulmId},
    {WEX_REQUEST_AT_HULM_ROOT_INUM, &WexRequestS::lHulmRootInum},
    {WEX_REQUEST_AT_HULM_ROOT_GEN_NUM, &WexRequestS::lHulmRootGenNum},
    {WEX_REQUEST_AT_HULM_ROOT_FSID, &WexRequestS::lHulmRootFsid},
    {WEX_REQUEST_AT_REQUESTED_THROTTLE, &WexRequestS::ulRequestedThrottle},
    {WEX_REQUEST_AT_DESTINATION_ROOT_INUM, &WexRequestS::lDestinationRootInum},
    {WEX_REQUEST_AT_DESTINATION_ROOT_GEN_NUM, &WexRequestS::lDestinationRootGenNum},
    {WEX_REQUEST_AT_DESTINATION_ROOT_FSID, &WexRequestS::lDestinationRootFsid},
    {WEX_REQUEST_AT_DESTINATION_ROOT_TID, &WexRequestS::lDestinationRootTid},
    {WEX_REQUEST_AT_MAJOR_VERSION, &WexRequestS::lMajorVersion},
    {WEX_REQUEST_AT_MINOR_VERSION, &WexRequestS::lMinorVersion},
    {WEX_REQUEST_AT_ACCEPTED_MAJOR_VERSION, &WexRequestS::lAcceptedMajorVersion},
    {WEX_REQUEST_AT_ACCEPTED_MINOR_VERSION, &WexRequestS::lAcceptedMinorVersion},
    {WEX_REQUEST_AT_OPTIONS, &WexRequestS::lOptions},
    {WEX_REQUEST_AT_EXTENDED_OPTIONS, &WexRequestS::lExtendedOptions},
};

// Used by the encoder. The decoder names its string fields one by one, because a checker request
// does not carry all of them.
struct StringFieldS {
    size_t nAt;
    // Counts the terminating NUL, so the text may have at most nWidth - 1 characters.
    size_t nWidth;
    char *WexRequestS::*pField;
};

const StringFieldS gatStrings[] = {
    {WEX_REQUEST_AT_FILER, WEX_REQUEST_FILER_WIDTH, &WexRequestS::pstrFiler},
    {WEX_REQUEST_AT_PATH, WEX_REQUEST_PATH_WIDTH, &WexRequestS::pstrPath},
    {WEX_REQUEST_AT_SOURCE, WEX_REQUEST_SOURCE_WIDTH, &WexRequestS::pstrSource},
    {WEX_REQUEST_AT_NAMED_SNAPSHOT, WEX_REQUEST_NAMED_SNAPSHOT_WIDTH, &WexRequestS::pstrNamedSnapshot},
};

/* Writes the text and its NUL into the field; FALSE when it does not fit (at most width - 1 characters). */
bool PutString(ByteT *pbBlock, const StringFieldS &tField, const char *pstr)
{
    // A null string is written like an empty one.
    size_t nLength = pstr != nullptr ? strlen(pstr) : 0;
    // Equal is too long already: with a width of 257, 256 characters fit and 257 would leave no
    // room for the NUL.
    if (nLength >= tField.nWidth) {
        TraceMessageInline(1, static_cast<long>(nLength), eTraceLevelAlways,
                           "Request field at %zu holds at most %zu characters, not %zu", tField.nAt,
                           tField.nWidth - 1, nLength);
        return false;
    }
    // Copies the text alone. Its NUL is the zero that Encode put there when it cleared the block,
    // so that clearing has to come first.
    if (nLength != 0) {
        memcpy(pbBlock + tField.nAt, pstr, nLength);
    }
    return true;
}

// Writes a whole block for both public encoders. A null argument or a short buffer is refused with
// the buffer untouched; a string that does not fit is refused with the block zeroed.
BooleanT Encode(const WexRequestS *ptRequest, ByteT *pbBlock, size_t nSize, bool bRestore)
{
    if (ptRequest == nullptr || pbBlock == nullptr || nSize < WEX_REQUEST_BLOCK_SIZE) {
        return FALSE;
    }
    memset(pbBlock, 0, WEX_REQUEST_BLOCK_SIZE);
    // Strings go first because they are the only step that can fail from here on.
    for (const StringFieldS &tField : gatStrings) {
        if (!PutString(pbBlock, tField, ptRequest->*tField.pField)) {
            // Fields before the failing one are already written; clearing them keeps a refused
            // request from looking like a partial one.
            memset(pbBlock, 0, WEX_REQUEST_BLOCK_SIZE);
            return FALSE;
        }
    }
    memcpy(pbBlock + WEX_REQUEST_AT_NVRAM_ID, ptRequest->acNvramId, WEX_REQUEST_NVRAM_ID_SIZE);
    for (const WordFieldS &tWord : gatWords) {
        kt::PutLe32(pbBlock + tWord.nAt, static_cast<uint32_t>(ptRequest->*tWord.pField));
    }
    pbBlock[WEX_REQUEST_AT_ROLLBACK] = ptRequest->bRollback ? 1 : 0;
    // Has to follow the table loop, which has just stored the record's own version words in these
    // four places. The restore form replaces them with fixed versions and leaves the compression
    // level at zero.
    if (bRestore) {
        kt::PutLe32(pbBlock + WEX_REQUEST_AT_MAJOR_VERSION, WEX_REQUEST_RESTORE_MAJOR_VERSION);
        kt::PutLe32(pbBlock + WEX_REQUEST_AT_MINOR_VERSION, WEX_REQUEST_RESTORE_MINOR_VERSION);
        kt::PutLe32(pbBlock + WEX_REQUEST_AT_ACCEPTED_MAJOR_VERSION, WEX_REQUEST_RESTORE_MAJOR_VERSION);
        kt::PutLe32(pbBlock + WEX_REQUEST_AT_ACCEPTED_MINOR_VERSION, WEX_REQUEST_RESTORE_MINOR_VERSION);
    } else {
        kt::PutLe32(pbBlock + WEX_REQUEST_AT_COMP_LEVEL, static_cast<uint32_t>(ptRequest->lCompLevel));
    }
    return TRUE;
}

} // namespace

// Decodes the first WEX_REQUEST_BLOCK_SIZE bytes and ignores the rest. Returns FALSE, with
// *poRequest untouched, for null arguments, a short block or a failed allocation. A string without
// a NUL is no failure: the field becomes empty and its bit is set in *plBadFields, which may be
// null. The command chooses the layout, and the version decides whether the compression level is
// read.
BooleanT WexRequestDecode(WexRequestO *poRequest, const ByteT *pbBlock, size_t nSize, long lVersion, long lCommand,
                          long *plBadFields)
{
    if (poRequest == nullptr || pbBlock == nullptr || nSize < WEX_REQUEST_BLOCK_SIZE) {
        return FALSE;
    }
    auto *ptRequest = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
    if (ptRequest == nullptr) {
        return FALSE;
    }
    const kt::KtReader tBlock(pbBlock, WEX_REQUEST_BLOCK_SIZE);
    // Collects one bit per bad string, so several bad fields are reported together.
    long lBad = 0;
    ptRequest->pstrFiler = StringField(tBlock, WEX_REQUEST_AT_FILER, WEX_REQUEST_FILER_WIDTH, eWexRequestBadFiler,
                                       &lBad);
    ptRequest->pstrPath = StringField(tBlock, WEX_REQUEST_AT_PATH, WEX_REQUEST_PATH_WIDTH, eWexRequestBadPath, &lBad);
    memcpy(ptRequest->acNvramId, pbBlock + WEX_REQUEST_AT_NVRAM_ID, WEX_REQUEST_NVRAM_ID_SIZE);
    ptRequest->pstrSource = StringField(tBlock, WEX_REQUEST_AT_SOURCE, WEX_REQUEST_SOURCE_WIDTH, eWexRequestBadSource,
                                        &lBad);
    // A checker request has its extended options at another offset. The remaining words, the
    // rollback flag and the named snapshot stay as KtRecNew made them, since the bytes at their
    // usual places are not to be taken as those fields.
    if (lCommand == WEX_COMMAND_CHECKER) {
        ptRequest->lExtendedOptions = Word(pbBlock, WEX_REQUEST_AT_CHECKER_EXTENDED_OPTIONS);
    } else {
        for (const WordFieldS &tWord : gatWords) {
            ptRequest->*tWord.pField = Word(pbBlock, tWord.nAt);
        }
        ptRequest->pstrNamedSnapshot = StringField(tBlock, WEX_REQUEST_AT_NAMED_SNAPSHOT,
                                                   WEX_REQUEST_NAMED_SNAPSHOT_WIDTH, eWexRequestBadNamedSnapshot,
                                                   &lBad);
        // Any nonzero byte counts as true, while the encoder writes only 0 or 1.
        ptRequest->bRollback = pbBlock[WEX_REQUEST_AT_ROLLBACK] != 0 ? TRUE : FALSE;
        // For an older peer the word is left unread and the level keeps its initial value.
        if (lVersion >= WEX_REQUEST_COMP_LEVEL_MIN_VERSION) {
            ptRequest->lCompLevel = Word(pbBlock, WEX_REQUEST_AT_COMP_LEVEL);
        }
    }
    if (lBad != 0) {
        TraceMessageInline(2, lBad, eTraceLevelAlways, "Request fields without a terminator taken as empty: 0x%lx",
                           lBad);
    }
    if (plBadFields != nullptr) {
        *plBadFields = lBad;
    }
    *poRequest = ptRequest;
    return TRUE;
}

// Keeps the versions and the compression level of the record, so the block decodes to the same
// values when the reader's version includes that level.
BooleanT WexRequestEncode(const WexRequestS *ptRequest, ByteT *pbBlock, size_t nSize)
{
    return Encode(ptRequest, pbBlock, nSize, false);
}

// For a restore: the record's own versions and compression level do not reach the block.
BooleanT WexRequestEncodeRestore(const WexRequestS *ptRequest, ByteT *pbBlock, size_t nSize)
{
    return Encode(ptRequest, pbBlock, nSize, true);
}

/* ---- Softlock records ------------------------------------------------------------------------- */

namespace {

// The counterpart of WordFieldS for softlock records, read and written through the same rows.
struct SoftlockWordS {
    size_t nAt;
    int32_t KtWexSoftlockS::*pField;
};

// The magic and the entry count are missing on purpose: they are checked or computed and have no
// member in these rows.
const SoftlockWordS gatSoftlockWords[] = {
    {WEX_SOFTLOCK_AT_MAJOR_VERSION, &KtWexSoftlockS::lMajorVersion},
    {WEX_SOFTLOCK_AT_MINOR_VERSION, &KtWexSoftlockS::lMinorVersion},
    {WEX_SOFTLOCK_AT_SNAP_ID, &KtWexSoftlockS::lSnapId},
    {WEX_SOFTLOCK_AT_SNAP_COPY_COUNT, &KtWexSoftlockS::lSnapCopyCount},
    {WEX_SOFTLOCK_AT_SNAP_SECOND, &KtWexSoftlockS::lSnapSecond},
    {WEX_SOFTLOCK_AT_SNAP_MICROSECOND, &KtWexSoftlockS::lSnapMicrosecond},
    {WEX_SOFTLOCK_AT_DATASET_FSID, &KtWexSoftlockS::lDatasetFsId},
    {WEX_SOFTLOCK_AT_DATASET_ROOT_INUM, &KtWexSoftlockS::lDatasetRootInum},
    {WEX_SOFTLOCK_AT_DATASET_ROOT_GEN, &KtWexSoftlockS::lDatasetRootGen},
    {WEX_SOFTLOCK_AT_DATASET_HULM_ID, &KtWexSoftlockS::lDatasetHulmId},
};

/* The longest string an entry can carry: its length plus 8, rounded up to 8, fits 16 bits. */
constexpr size_t kMaxInfoString = 65528 - WEX_SOFTLOCK_INFO_HEAD;

// Rounds head plus text up to a multiple of 8: 5 characters give 13 and so 16, 10 give 18 and so
// 24, none give 8. The longest allowed text, 65520, gives 65528, which still fits the 16-bit
// length.
size_t EntryLength(size_t nString)
{
    return (nString + WEX_SOFTLOCK_INFO_HEAD + 7) & ~static_cast<size_t>(7);
}

} // namespace

// Checks length, magic and count before allocating, then reads the fixed part and walks the
// entries. *poSoftlock is set to null at the start and filled only after the last entry has been
// read, so a refusal never hands out a partial record. *plDetail is written for a short record, a
// wrong magic, a bad count or a bad entry, and left alone otherwise.
WexSoftlockResultE WexSoftlockDecode(KtWexSoftlockO *poSoftlock, const ByteT *pbRecord, size_t nLength,
                                     long *plDetail)
{
    // Stands in for a null plDetail, so the error paths can store without testing it.
    long lDetail = 0;
    if (plDetail == nullptr) {
        plDetail = &lDetail;
    }
    if (poSoftlock == nullptr) {
        return eWexSoftlockNoMemory;
    }
    *poSoftlock = nullptr;
    kt::KtReader tRecord(pbRecord, nLength);
    if (pbRecord == nullptr || nLength < WEX_SOFTLOCK_MIN_LENGTH) {
        *plDetail = static_cast<long>(nLength);
        return eWexSoftlockShort;
    }
    uint32_t ulMagic = 0;
    tRecord.Le32(&ulMagic);
    if (ulMagic != static_cast<uint32_t>(WEX_SOFTLOCK_MAGIC_WORD)) {
        *plDetail = static_cast<long>(static_cast<int32_t>(ulMagic));
        return eWexSoftlockBadMagic;
    }
    uint32_t ulCount = kt::GetLe32(pbRecord + WEX_SOFTLOCK_AT_ENTRY_COUNT);
    // Each entry needs at least its 8-byte head, so a larger count cannot be true. A 168-byte
    // record has 40 bytes after offset 128 and may claim 5 entries at most. This also bounds the
    // number of passes below.
    if (ulCount > (nLength - WEX_SOFTLOCK_AT_INFO) / WEX_SOFTLOCK_INFO_HEAD) {
        *plDetail = static_cast<long>(ulCount);
        return eWexSoftlockBadCount;
    }

    auto *ptLock = static_cast<KtWexSoftlockO>(KtRecNew(KT_WEX_SOFTLOCK_MAGIC));
    ListO oInfo = ListNewFromPool(0, MemGetDefaultPoolId());
    // Either allocation may have failed alone, so the one that succeeded is released here.
    if (ptLock == nullptr || oInfo == nullptr) {
        if (ptLock != nullptr) {
            ObjRelease(ptLock);
        }
        if (oInfo != nullptr) {
            ObjRelease(oInfo);
        }
        return eWexSoftlockNoMemory;
    }
    // From here the list belongs to the lock, and the error paths below release only the lock.
    ptLock->oInfo = oInfo;
    for (const SoftlockWordS &tWord : gatSoftlockWords) {
        ptLock->*tWord.pField = static_cast<int32_t>(kt::GetLe32(pbRecord + tWord.nAt));
    }
    memcpy(ptLock->atSnapUuid, pbRecord + WEX_SOFTLOCK_AT_SNAP_UUID, WEX_SOFTLOCK_UUID_SIZE);
    memcpy(ptLock->atDatasetUuid, pbRecord + WEX_SOFTLOCK_AT_DATASET_UUID, WEX_SOFTLOCK_UUID_SIZE);

    /* Entries: each one must hold its head and string and end inside the record; the count bounds the walk. */
    size_t nAt = WEX_SOFTLOCK_AT_INFO;
    for (uint32_t ul = 0; ul < ulCount; ++ul) {
        kt::KtReader tEntry = tRecord;
        uint8_t uType = 0;
        uint16_t uEntryLength = 0;
        uint16_t uStringLength = 0;
        // The string length is read straight after the entry length, without a seek, because the
        // two words are adjacent.
        bool bHead = tEntry.Seek(nAt + WEX_SOFTLOCK_INFO_AT_TYPE) && tEntry.U8(&uType) &&
                     tEntry.Seek(nAt + WEX_SOFTLOCK_INFO_AT_ENTRY_LENGTH) && tEntry.Le16(&uEntryLength) &&
                     tEntry.Le16(&uStringLength);
        const uint8_t *pbString = nullptr;
        // The first test makes an entry at least 8 bytes long, so the walk always advances. The
        // second keeps nAt from passing nLength, so nLength - nAt cannot wrap around on the next
        // pass.
        if (bHead && uEntryLength >= WEX_SOFTLOCK_INFO_HEAD + static_cast<size_t>(uStringLength) &&
            uEntryLength <= nLength - nAt && tEntry.Seek(nAt + WEX_SOFTLOCK_INFO_AT_STRING)) {
            pbString = tEntry.Take(uStringLength);
        }
        if (pbString == nullptr) {
            *plDetail = static_cast<long>(nAt);
            ObjRelease(ptLock);
            return eWexSoftlockBadEntry;
        }
        // The text stops at its first NUL, since pstrData is a C string: the 5 bytes "ab", NUL,
        // "cd" give "ab". Without a NUL all uStringLength bytes are taken.
        const void *pNul = memchr(pbString, 0, uStringLength);
        size_t nText = pNul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(pNul) - pbString)
                                       : uStringLength;
        auto *ptInfo = static_cast<KtHulmSoftlockInfoO>(KtRecNew(KT_HULM_SOFTLOCK_INFO_MAGIC));
        if (ptInfo == nullptr) {
            ObjRelease(ptLock);
            return eWexSoftlockNoMemory;
        }
        ptInfo->lType = uType;
        ptInfo->pstrData = Copy(std::string(reinterpret_cast<const char *>(pbString), nText));
        // Until the push succeeds the entry is not in the list, so a failure has to release it
        // separately from the lock.
        if (!ListPushLastItem(oInfo, &ptInfo)) {
            ObjRelease(ptInfo);
            ObjRelease(ptLock);
            return eWexSoftlockNoMemory;
        }
        // Advances by the entry length, padding included: 128 + 16 = 144 after "dest1". Bytes
        // behind the last counted entry are not examined.
        nAt += uEntryLength;
    }
    *poSoftlock = ptLock;
    return eWexSoftlockOk;
}

// Appends one record to *pvRecord and keeps what is already there. The record is built in a local
// vector, so FALSE leaves the caller's vector unchanged. A null list is written as no entries.
BooleanT WexSoftlockEncode(const KtWexSoftlockS *ptSoftlock, std::vector<uint8_t> *pvRecord)
{
    if (ptSoftlock == nullptr || pvRecord == nullptr) {
        return FALSE;
    }
    std::vector<uint8_t> vRecord(WEX_SOFTLOCK_AT_INFO, 0);
    uint32_t ulCount = 0;
    for (ListNodeO oNode = ptSoftlock->oInfo != nullptr ? ptSoftlock->oInfo->oFirst : nullptr; oNode != nullptr;
         oNode = oNode->oNext) {
        // List items carry no static type, so the magic is checked before the cast.
        if (!KtRecCheck(oNode->oData, KT_HULM_SOFTLOCK_INFO_MAGIC)) {
            return FALSE;
        }
        auto *ptInfo = static_cast<KtHulmSoftlockInfoO>(oNode->oData);
        size_t nString = ptInfo->pstrData != nullptr ? strlen(ptInfo->pstrData) : 0;
        // The type has one byte and the entry length 16 bits on the wire; a value beyond either
        // would be cut silently by the casts below.
        if (nString > kMaxInfoString || ptInfo->lType < 0 || ptInfo->lType > 0xFF) {
            return FALSE;
        }
        size_t nEntry = EntryLength(nString);
        size_t nAt = vRecord.size();
        // The new bytes are zero, which supplies the padding. Growing may move the storage, so
        // positions are kept as offsets and not as pointers.
        vRecord.resize(nAt + nEntry, 0);
        vRecord[nAt + WEX_SOFTLOCK_INFO_AT_TYPE] = static_cast<uint8_t>(ptInfo->lType);
        kt::PutLe16(&vRecord[nAt + WEX_SOFTLOCK_INFO_AT_ENTRY_LENGTH], static_cast<uint16_t>(nEntry));
        kt::PutLe16(&vRecord[nAt + WEX_SOFTLOCK_INFO_AT_STRING_LENGTH], static_cast<uint16_t>(nString));
        if (nString != 0) {
            memcpy(&vRecord[nAt + WEX_SOFTLOCK_INFO_AT_STRING], ptInfo->pstrData, nString);
        }
        ++ulCount;
    }
    // The fixed part is filled last because the entry count is known only after the walk.
    kt::PutLe32(&vRecord[WEX_SOFTLOCK_AT_MAGIC], static_cast<uint32_t>(WEX_SOFTLOCK_MAGIC_WORD));
    kt::PutLe32(&vRecord[WEX_SOFTLOCK_AT_ENTRY_COUNT], ulCount);
    for (const SoftlockWordS &tWord : gatSoftlockWords) {
        kt::PutLe32(&vRecord[tWord.nAt], static_cast<uint32_t>(ptSoftlock->*tWord.pField));
    }
    memcpy(&vRecord[WEX_SOFTLOCK_AT_SNAP_UUID], ptSoftlock->atSnapUuid, WEX_SOFTLOCK_UUID_SIZE);
    memcpy(&vRecord[WEX_SOFTLOCK_AT_DATASET_UUID], ptSoftlock->atDatasetUuid, WEX_SOFTLOCK_UUID_SIZE);
    pvRecord->insert(pvRecord->end(), vRecord.begin(), vRecord.end());
    return TRUE;
}
