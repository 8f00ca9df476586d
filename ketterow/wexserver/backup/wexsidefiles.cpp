/*
 * wexsidefiles.cpp - the side files of a history: handles, cached entry
 * I/O, blob I/O and the carry-over (see wexsidefiles.h).  Every failure
 * sets the context's bInternalError; the catalogue codes and texts are the
 * product's, with "(null)" for a file that has no path.
 */
#include "wexsidefiles.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "coding.h"
#include "file.h"
#include "mem.h"
#include "strbase.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexhistory.h"
#include "wexserver.h"

// Keeps the checksum, RAID checksum, ACL and specials files that accompany a history, and carries
// their entries over from the previous history into the new one. Set-up decides from the transfer
// type and flags which handles exist, then opens them, where a handle without a file keeps
// descriptor -1. Checksum entries pass through a cache of one block per handle, while blobs go
// straight to a byte offset held in the handle. Copying reads at the range stored in a history
// record, appends to the new file and stores the new position back in the record. New checksum
// files have to be flushed before their handles are released, because releasing only closes the
// descriptor. The failure flag is sticky: once it is set, later calls report failure too.
KT_TRACE_MODULE("WEXSIDE")

namespace {

// Shared by every transfer in the process. While the hooks are empty, a restart opens its new
// files at position 0 and cuts nothing.
WexSideFilesRestartHooksT gtRestartHooks = {};

/* A new side file of a restart cut back to ullSize bytes, which it must hold. */
bool CutAt(int iFd, uint64_t ullSize)
{
    struct stat tStat {};
    // The size is checked first because ftruncate would also lengthen a file that is too short,
    // filling the gap with zero bytes that would later be read as entries.
    return fstat(iFd, &tStat) == 0 && static_cast<uint64_t>(tStat.st_size) >= ullSize &&
           ftruncate(iFd, static_cast<off_t>(ullSize)) == 0;
}

// Passing a null pointer to a %s conversion is undefined, so paths go through here before they
// reach a format.
const char *Named(const char *pstr) { return pstr != nullptr ? pstr : "(null)"; }

// Reports the state of the whole context and not of the last step, so a function that ends with
// this returns FALSE after an earlier failure even when its own work succeeded.
bool Ok(WexBackupContextO o) { return !o->bInternalError; }

/* A catalogue error through the set-up's failure handle, its details pstrFormat with pstrArg. */
void RecordError(const WexSideFilesTransferT *pt, long lCode, const char *pstrFormat, const char *pstrArg)
{
    std::string strText;
    if (pstrFormat != nullptr) {
        // The first call only measures. The buffer then gets one byte more for the terminator that
        // snprintf writes, and the last resize takes that byte off again. A text of 40 characters
        // is thus formatted into 41 bytes and kept as 40.
        int n = snprintf(nullptr, 0, pstrFormat, pstrArg);
        if (n > 0) {
            strText.resize(static_cast<size_t>(n) + 1);
            snprintf(strText.data(), strText.size(), pstrFormat, pstrArg);
            strText.resize(static_cast<size_t>(n));
        }
    }
    // The callback is optional. Without it the error is dropped here, and the failure is still
    // visible through the flag that the callers set.
    if (pt->tFailure.pfnError != nullptr) {
        pt->tFailure.pfnError(pt->tFailure.pCookie, lCode, strText.c_str());
    }
}

/* A failure: a log line at error level, the catalogue error when lCode is not 0, bInternalError. */
BooleanT Fail(WexBackupContextO o, const std::string &strLog, long lCode, const char *pstrFormat, const char *pstrArg)
{
    // The text goes in as an argument and not as the format, since it can contain a path with
    // percent signs.
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", strLog.c_str());
    // Code 0 suits an outer step whose inner call has already recorded the catalogue error, and
    // failures that are only logged.
    if (lCode != 0) {
        WexBackupSetErrorInfo(WexBackupFailureOf(o), lCode, pstrFormat, pstrArg);
    }
    o->bInternalError = TRUE;
    return FALSE;
}

// Set-up works on a transfer description instead of a context, so the flag is reached through a
// pointer that must be valid for as long as the description is used.
bool Ok(const WexSideFilesTransferT *pt) { return !*pt->tFailure.pbInternalError; }

/* The same failure through the set-up's failure handle; the details are pstrFormat with pstrArg. */
BooleanT Fail(const WexSideFilesTransferT *pt, const std::string &strLog, long lCode, const char *pstrFormat,
              const char *pstrArg)
{
    // Mirrors the context form step by step, so that a failure during set-up leaves the same
    // traces as one during the transfer.
    WexServerLog(goParent, 0, eKtLogLevelError, "%s", strLog.c_str());
    if (lCode != 0) {
        RecordError(pt, lCode, pstrFormat, pstrArg);
    }
    *pt->tFailure.pbInternalError = TRUE;
    return FALSE;
}

// Tells standard and RAID files apart in the log, since both go through the same code. The type
// must already be set in the handle.
std::string TypeText(const char *pstr, WexChecksumO c)
{
    return std::string(pstr) + " - Type " + std::to_string(c->lChecksumType);
}

ByteT *Cache(WexChecksumO c) { return static_cast<ByteT *>(c->tChecksums.pData); }
// The block number is 64 bits wide and comes first in the product, so the whole multiplication is
// done in 64 bits. With a cache of 100 entries of 20 bytes, block 3 starts at byte 6000.
off_t BlockStart(WexChecksumO c, uint64_t ullBlock)
{
    return static_cast<off_t>(ullBlock * c->ulCacheSize * c->ulChecksumTypeSize);
}
int Fd(WexChecksumO c) { return static_cast<int>(c->tCheckHandle); }

/* Reads cache block ullBlock; the whole entries read, or -1 for an error or a partial entry. */
long LoadBlock(WexChecksumO c, uint64_t ullBlock)
{
    long n = FileReadAt(Fd(c), Cache(c), static_cast<size_t>(c->ulCacheSize) * c->ulChecksumTypeSize,
                        static_cast<uint64_t>(BlockStart(c, ullBlock)));
    // A length that is no multiple of the entry size means a torn entry. With 20-byte entries, 60
    // bytes give 3 entries, 50 bytes give -1, and 0 bytes at the end of the file give 0, which
    // each caller judges for itself.
    if (n < 0 || n % c->ulChecksumTypeSize != 0) {
        return -1;
    }
    return static_cast<long>(n / c->ulChecksumTypeSize);
}

bool AllocateCache(WexChecksumO c)
{
    // An existing cache is kept, so a repeated call neither leaks nor clears it. The entry and
    // cache sizes must be set before the first call, as they determine the allocation.
    if (c->tChecksums.pData != nullptr) {
        return true;
    }
    long lSize = static_cast<long>(c->ulCacheSize) * c->ulChecksumTypeSize;
    c->tChecksums.pData = MemAllocateFromPool(lSize, MemGetDefaultPoolId());
    if (c->tChecksums.pData == nullptr) {
        return false;
    }
    memset(c->tChecksums.pData, 0, static_cast<size_t>(lSize));
    c->tChecksums.lSize = lSize;
    return true;
}

// Given to ObjNew as the handle's callback. It writes nothing, so entries still in the cache are
// lost unless WexBackupChecksumFlush has run before.
void CloseChecksum(void *oObject)
{
    auto *c = static_cast<WexChecksumO>(oObject);
    if (c->tCheckHandle >= 0) {
        close(Fd(c));
        // Marks the descriptor as gone, so a second call cannot close a number that the system has
        // meanwhile given to another file.
        c->tCheckHandle = -1;
    }
}

void CloseBlob(void *oObject)
{
    auto *b = static_cast<WexBlobFileS *>(oObject);
    if (b->tHandle >= 0) {
        close(b->tHandle);
        b->tHandle = -1;
    }
}

// A null base gives a null path, which the initialisers take as a handle without a file and not as
// an error.
char *Joined(const char *pstrBase, const char *pstrSuffix)
{
    if (pstrBase == nullptr) {
        return nullptr;
    }
    std::string s = std::string(pstrBase) + pstrSuffix;
    return StrDuplicateIntoPool(s.c_str(), MemGetDefaultPoolId());
}

// The ACL and specials handles share this one structure and differ in the magic and the suffix.
WexBlobFileS *BlobNew(long lMagic, const char *pstrBase, const char *pstrSuffix)
{
    auto *b = ObjNew(WexBlobFileS, lMagic, WEX_BLOB_DESCRIPTOR, CloseBlob, MemGetDefaultPoolId());
    if (b != nullptr) {
        // Zero is a valid descriptor, so "not open" needs -1. CloseBlob would otherwise close
        // descriptor 0 for a handle that was never opened.
        b->tHandle = -1;
        b->pstrPath = Joined(pstrBase, pstrSuffix);
    }
    return b;
}

/* What distinguishes the ACL and the specials files in their messages and errors. */
struct BlobKind {
    const char *pstrOpenLog;
    const char *pstrHistoryOpenLog;
    const char *pstrOpenError;
    const char *pstrSeekLog;
    const char *pstrSeekError;
    const char *pstrReadLog;
    const char *pstrWriteLog;
    const char *pstrWriteError; /* NULL: no catalogue error */
};
const BlobKind kAcl = {"Failed to open ACL file",      "Failed to open ACL history file", "Failed to open ACLs file %s",
                       "Failed to seek ACL file",      "Failed to seek ACL file %s",      "Failed to read ACL data",
                       "Failed to write ACL data",     "Failed to write ACL data in file %s"};
const BlobKind kSpecials = {"Failed to open Specials file",  "Failed to open Specials history file",
                            "Failed to open special file %s", "Failed to seek Specials file",
                            "Failed to seek in special file %s", "Failed to read Specials data",
                            "Failed to write Specials data", nullptr};

BooleanT BlobInitializeInstance(const WexSideFilesTransferT *o, WexBlobFileS *b, BooleanT bIsHistory,
                                BooleanT bMustExist, const BlobKind &k)
{
    // A handle that was not created, or has no path, is simply not in use for this transfer.
    if (b == nullptr || b->pstrPath == nullptr) {
        return Ok(o);
    }
    // The history is opened read-only, which protects the base from writes. The new file is opened
    // without O_TRUNC because a restart continues in what the broken run left behind, and CutAt
    // trims it below.
    int iFd = bIsHistory ? open(b->pstrPath, O_RDONLY | O_CLOEXEC) : open(b->pstrPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (iFd < 0) {
        if (bMustExist) {
            return Fail(o, k.pstrOpenLog, WEX_ERROR_SIDE_OPEN, k.pstrOpenError, Named(b->pstrPath));
        }
        // A history file that is not required only leaves a log line. The handle keeps descriptor
        // -1, so a later BlobPosition on it fails.
        if (bIsHistory) {
            WexServerLog(goParent, 0, eKtLogLevelError, "%s", k.pstrHistoryOpenLog);
        }
        return Ok(o);
    }
    b->tHandle = iFd;
    b->ullIndex = 0;
    uint64_t ullOffset = 0;
    // Writing resumes at the checkpoint only if this is a restart, a hook is set and the hook
    // knows an offset for this handle. Otherwise the index stays 0.
    if (!bIsHistory && o->bRestart && gtRestartHooks.pfnBlobOffset != nullptr &&
        gtRestartHooks.pfnBlobOffset(o->ptCheckpoint, b, &ullOffset)) {
        /* Blobs the broken run wrote past the checkpoint are cut away. */
        if (!CutAt(iFd, ullOffset)) {
            return Fail(o, k.pstrSeekLog, WEX_ERROR_SIDE_SEEK, k.pstrSeekError, Named(b->pstrPath));
        }
        b->ullIndex = ullOffset;
    }
    return Ok(o);
}

// Sets the offset for the next read or write without touching the file, so an offset past the end
// shows up only as a short read in BlobRead.
BooleanT BlobPosition(WexBackupContextO o, WexBlobFileS *b, uint64_t ullIndex, const BlobKind &k)
{
    if (b == nullptr) {
        return Ok(o);
    }
    if (b->tHandle < 0) {
        return Fail(o, k.pstrSeekLog, WEX_ERROR_SIDE_SEEK, k.pstrSeekError, Named(b->pstrPath));
    }
    b->ullIndex = ullIndex;
    return Ok(o);
}

// The pointer handed out leads into the handle's own buffer. It holds until the next read on the
// same handle, which may overwrite or replace that buffer. With a null handle *ppt is left as it
// was.
BooleanT BlobRead(const ByteT **ppt, uint32_t ulLength, WexBackupContextO o, WexBlobFileS *b, const BlobKind &k)
{
    if (b == nullptr) {
        return Ok(o);
    }
    // The buffer only grows, so a 50-byte blob after a 400-byte one reuses the 400 bytes. The new
    // memory is obtained before the old is freed, so a failed allocation leaves the handle with a
    // valid buffer.
    if (b->tBuffer.lSize < static_cast<long>(ulLength)) {
        void *p = MemAllocateFromPool(ulLength, MemGetDefaultPoolId());
        if (p == nullptr) {
            return Fail(o, k.pstrReadLog, 0, nullptr, nullptr);
        }
        if (b->tBuffer.pData != nullptr) {
            MemFree(b->tBuffer.pData);
        }
        b->tBuffer.pData = p;
        b->tBuffer.lSize = static_cast<long>(ulLength);
    }
    long n = b->tHandle >= 0 ? FileReadAt(b->tHandle, b->tBuffer.pData, ulLength, b->ullIndex) : -1;
    // A short read counts as a failure, since the length comes from the caller and a cut-off blob
    // would be useless. The index then stays at the start of the blob.
    if (n != static_cast<long>(ulLength)) {
        return Fail(o, k.pstrReadLog, 0, nullptr, nullptr);
    }
    b->ullIndex += ulLength;
    if (ppt != nullptr) {
        *ppt = static_cast<const ByteT *>(b->tBuffer.pData);
    }
    return Ok(o);
}

BooleanT BlobWrite(WexBackupContextO o, WexBlobFileS *b, const void *p, uint32_t ulLength, const BlobKind &k)
{
    if (b == nullptr) {
        return Ok(o);
    }
    // The write goes to the offset kept in the handle, not to the descriptor's file position. The
    // index moves only after success, so it marks the end of the data written in sequence.
    if (b->tHandle < 0 || !FileWriteAt(b->tHandle, p, ulLength, b->ullIndex)) {
        // The specials table has no write error text, so code 0 is passed and the failure is
        // logged without a catalogue entry.
        return Fail(o, k.pstrWriteLog, k.pstrWriteError != nullptr ? WEX_ERROR_SIDE_WRITE : 0, k.pstrWriteError,
                    Named(b->pstrPath));
    }
    b->ullIndex += ulLength;
    return Ok(o);
}

/* Blob carry-over: ulLength bytes at ullOffset of the history file appended to the new one. */
BooleanT BlobCopy(WexBackupContextO o, WexBlobFileS *src, WexBlobFileS *dst, uint64_t *pullDest, uint64_t ullOffset,
                  uint32_t ulLength, const BlobKind &k)
{
    // Points into the buffer of src, which stays untouched while dst is written because each
    // handle has its own buffer. Both handles must be non-null, which the two callers check.
    const ByteT *pb = nullptr;
    if (!BlobPosition(o, src, ullOffset, k) || !BlobRead(&pb, ulLength, o, src, k)) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "Failed to read blob data from history");
        return FALSE;
    }
    // The position has to be taken before the write moves it. With dst at 300 and a blob of 40
    // bytes, the caller gets 300 and the index ends at 340.
    if (pullDest != nullptr) {
        *pullDest = dst->ullIndex;
    }
    return BlobWrite(o, dst, pb, ulLength, k);
}

WexChecksumO C(void *o) { return static_cast<WexChecksumO>(o); }
WexBlobFileS *B(void *o) { return static_cast<WexBlobFileS *>(o); }

/* Loads cache block ulBlock for reading; the messages of the position-for-reading row. */
BooleanT LoadForRead(WexBackupContextO o, WexChecksumO c, uint32_t ulBlock)
{
    if (c->tCheckHandle < 0) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "Failed to cache checksum block %lu - Type %ld",
                           static_cast<unsigned long>(ulBlock), static_cast<long>(c->lChecksumType));
        return Fail(o, TypeText("Missing checksum file", c), WEX_ERROR_SIDE_OTHER, "Missing checksum file %s",
                    Named(c->pstrChecksumPath));
    }
    long lEntries = LoadBlock(c, ulBlock);
    // Here an empty block is an error, since the caller wants to read at least one entry from it.
    // Reposition in contrast accepts an empty block, as writing may begin there.
    if (lEntries <= 0) {
        return Fail(o, TypeText("Failed to read checksum data", c), WEX_ERROR_SIDE_READ,
                    "Failed to read checksum file %s", Named(c->pstrChecksumPath));
    }
    c->ulCheckBlock = ulBlock;
    c->ulCheckEntries = static_cast<uint32_t>(lEntries);
    return Ok(o);
}

/*
 * Overwrite and re-read positioning: the target's block is loaded (the
 * entries behind the position are about to be rewritten, so the cached
 * block left is not written first).  Every transfer names its offset, so
 * both forms are the same here.
 */
BooleanT Reposition(WexBackupContextO o, WexChecksumO c, uint64_t ullOffset)
{
    if (c == nullptr) {
        return Ok(o);
    }
    // Splits an entry index, not a byte offset. With 100 entries to a block, 250 becomes block 2,
    // entry 50. The cache size must be non-zero, so WexBackupChecksumInitializeInstance has to
    // have run for the handle.
    uint64_t ullBlock = ullOffset / c->ulCacheSize;
    uint32_t ulEntry = static_cast<uint32_t>(ullOffset % c->ulCacheSize);
    // Inside the cached block only the entry moves. Loading it again would replace entries that
    // are so far only in the cache with older data from the file.
    if (ullBlock == c->ulCheckBlock) {
        c->ulCheckEntry = ulEntry;
        return Ok(o);
    }
    if (c->tCheckHandle < 0) {
        return Fail(o, "Missing checksum file", WEX_ERROR_SIDE_MISSING_OVERWRITE, "Missing checksum file %s",
                    Named(c->pstrChecksumPath));
    }
    long lEntries = LoadBlock(c, ullBlock);
    // All entries before the position must be present, because the block is later written from its
    // start and they go out with it. For entry 50 the load must give at least 50 entries, while
    // for entry 0 an empty block will do.
    if (lEntries < 0 || static_cast<uint32_t>(lEntries) < ulEntry) {
        return Fail(o, "Failed to read checksum data", WEX_ERROR_SIDE_READ, "Failed to read checksum file %s",
                    Named(c->pstrChecksumPath));
    }
    c->ulCheckBlock = static_cast<uint32_t>(ullBlock);
    c->ulCheckEntry = ulEntry;
    c->ulCheckEntries = static_cast<uint32_t>(lEntries);
    return Ok(o);
}

/* Copies ulCount entries from src (positioned at ullOffset) to dst; pbBad marks RAID entries invalid. */
BooleanT CopyEntries(uint64_t *pullOffset, WexBackupContextO o, WexChecksumO dst, WexChecksumO src, uint64_t ullOffset,
                     uint32_t ulCount, const ByteT *pbBad, size_t nBad)
{
    // Without either file nothing is copied and *pullOffset is not set, so a caller that uses it
    // must give it a value beforehand.
    if (dst == nullptr || src == nullptr) {
        return Ok(o);
    }
    if (!WexBackupChecksumEntryPosition(o, src, ullOffset, ulCount)) {
        return FALSE;
    }
    // Taken before the first write, so it names the first copied entry in dst. It is also set when
    // ulCount is 0.
    if (pullOffset != nullptr) {
        *pullOffset = WexChecksumPosition(dst);
    }
    // Restarts the count, so that afterwards it holds the number of entries written by this copy
    // and not the total of the file.
    dst->ulCheckCount = 0;
    // A private copy lets an entry be marked without changing the cache of src, where the same
    // entry may be read again. The buffer has the standard entry's size, so no type used here may
    // have larger entries.
    ByteT atEntry[WEX_CHECKSUM_STD_SIZE];
    for (uint32_t i = 0; i < ulCount && Ok(o); i++) {
        const ByteT *pb = nullptr;
        if (!WexBackupChecksumEntryRead(&pb, o, src)) {
            break;
        }
        memcpy(atEntry, pb, src->ulChecksumTypeSize);
        if (pbBad != nullptr && src->lChecksumType == eWexChecksumTypeRaid) {
            // The block number is stored in little-endian order and serves as the index into
            // pbBad. Numbers at or beyond nBad have no mark and are copied unchanged. With nBad 8,
            // block 5 is checked against pbBad[5] and block 9 is left alone.
            uint32_t ulBlock = kt::GetLe32(atEntry + WEX_RAID4_OFFSET_BLOCK_NUMBER);
            if (ulBlock < nBad && pbBad[ulBlock] != 0) {
                atEntry[WEX_RAID4_OFFSET_INVALIDATED] = 1;
            }
        }
        // The result needs no check here, because a failed write sets the flag that the loop
        // condition tests.
        WexBackupChecksumEntryWrite(o, dst, atEntry);
    }
    return Ok(o);
}

} // namespace

/* ---- handles ---- */

WexChecksumO WexChecksumNew(const char *pstrBase, const char *pstrSuffix)
{
    auto *c = ObjNew(WexChecksumS, WEX_CHECKSUM_MAGIC, WEX_CHECKSUM_DESCRIPTOR, CloseChecksum, MemGetDefaultPoolId());
    if (c != nullptr) {
        // Set at once, so that releasing a handle that was never opened closes nothing.
        c->tCheckHandle = -1;
        c->pstrChecksumPath = Joined(pstrBase, pstrSuffix);
    }
    return c;
}

WexAclO WexAclNew(const char *pstrBase) { return BlobNew(WEX_ACL_MAGIC, pstrBase, WEX_SUFFIX_ACLS); }
WexSpecialsO WexSpecialsNew(const char *pstrBase) { return BlobNew(WEX_SPECIALS_MAGIC, pstrBase, WEX_SUFFIX_SPECIALS); }

// Gives the index of the next entry, counted from the start of the file, which is the form stored
// in history records. Block 2 and entry 7 with 100 entries to a block give 207, and Reposition
// splits such a number again. A null handle gives 0.
uint64_t WexChecksumPosition(WexChecksumO c)
{
    return c == nullptr ? 0 : static_cast<uint64_t>(c->ulCheckBlock) * c->ulCacheSize + c->ulCheckEntry;
}

void WexSideFilesSetRestartHooks(const WexSideFilesRestartHooksT *ptHooks)
{
    // The structure is copied, so the caller's own need not outlive the call. A null pointer
    // clears the hooks. They are consulted while files are opened and so must be set before
    // set-up.
    gtRestartHooks = ptHooks != nullptr ? *ptHooks : WexSideFilesRestartHooksT{};
}

/* ---- set-up ---- */

WexSideFilesTransferT WexBackupSideFilesTransfer(WexBackupContextO o)
{
    // The result points to the checkpoint inside the context, so it must not be used after the
    // context is gone.
    return WexSideFilesTransferT{o->lType,         o->bRestart,    o->eSystemSettings,     o->pstrHistoryPath,
                                 o->pstrIndexPath, &o->tCheckpoint, WexBackupFailureOf(o)};
}

BooleanT WexBackupChecksumInitializeInstance(const WexSideFilesTransferT *o, WexChecksumO c, WexChecksumTypeE eType,
                                             BooleanT bIsHistory, BooleanT bMustExist)
{
    if (c == nullptr) {
        return Ok(o);
    }
    // Sizes and type are set before the path is looked at, so even a handle without a file can
    // compute positions without dividing by zero.
    c->ulCacheSize = WEX_CHECKSUM_CACHE_ENTRIES;
    c->lChecksumType = static_cast<int32_t>(eType);
    if (eType == eWexChecksumTypeStd) {
        c->ulChecksumTypeSize = WEX_CHECKSUM_STD_SIZE;
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Checksum type is BackupChecksumT");
    } else if (eType == eWexChecksumTypeRaid) {
        c->ulChecksumTypeSize = WEX_CHECKSUM_RAID_SIZE;
        WexServerLog(goParent, 0, eKtLogLevelInformation, "Checksum type is Raid4 Checksum");
    } else {
        // Written out instead of calling Fail, because this case is logged as a warning and not as
        // an error.
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Unsupported checksum type %ld", static_cast<long>(eType));
        std::string strType = std::to_string(static_cast<long>(eType));
        RecordError(o, WEX_ERROR_SIDE_OTHER, "Unsupported checksum type %s", strType.c_str());
        *o->tFailure.pbInternalError = TRUE;
        return FALSE;
    }
    if (c->pstrChecksumPath == nullptr) {
        return Ok(o);
    }
    // As with the blobs, there is no O_TRUNC, since a restart needs the entries up to the
    // checkpoint.
    int iFd = bIsHistory ? open(c->pstrChecksumPath, O_RDONLY | O_CLOEXEC)
                         : open(c->pstrChecksumPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (iFd < 0) {
        // When the file is optional, the handle stays at -1 with no cache and the call still
        // succeeds. A later attempt to read from it fails as a missing file.
        if (bMustExist) {
            return Fail(o, TypeText("Failed to open checksum file", c), WEX_ERROR_SIDE_OPEN,
                        "Failed to open checksum file %s", Named(c->pstrChecksumPath));
        }
        return Ok(o);
    }
    c->tCheckHandle = iFd;
    if (!AllocateCache(c)) {
        return Fail(o, TypeText("Failed to read history checksum data", c), WEX_ERROR_SIDE_READ,
                    "Failed to read history checksum data %s", Named(c->pstrChecksumPath));
    }
    c->ulCheckBlock = 0;
    c->ulCheckEntry = 0;
    c->ulCheckCount = 0;
    // Loading block 0 right away lets reading start without positioning. An empty history gives 0
    // entries and is accepted here, and only an attempt to read from it fails.
    if (bIsHistory) {
        long lEntries = LoadBlock(c, 0);
        if (lEntries < 0) {
            return Fail(o, TypeText("Failed to read history checksum data", c), WEX_ERROR_SIDE_READ,
                        "Failed to read history checksum data %s", Named(c->pstrChecksumPath));
        }
        c->ulCheckEntries = static_cast<uint32_t>(lEntries);
        return Ok(o);
    }
    uint32_t ulCount = 0;
    if (o->bRestart && gtRestartHooks.pfnCheckCount != nullptr &&
        gtRestartHooks.pfnCheckCount(o->ptCheckpoint, c, &ulCount)) {
        // The checkpoint's count gives the place to go on. With 100 entries to a block, 250
        // entries lead to block 2, entry 50.
        c->ulCheckCount = ulCount;
        c->ulCheckBlock = ulCount / c->ulCacheSize;
        c->ulCheckEntry = ulCount % c->ulCacheSize;
        // The partly filled block must be back in the cache, because the next write of this block
        // starts at its first entry. Without the load, entries 0 to 49 of the example would be
        // overwritten with zeros.
        long lEntries = LoadBlock(c, c->ulCheckBlock);
        // The file must hold every entry that the checkpoint counts. Extra ones in the cache do no
        // harm, as new entries replace them and a flush stops at ulCheckEntry.
        if (lEntries < 0 || static_cast<uint32_t>(lEntries) < c->ulCheckEntry) {
            return Fail(o, TypeText("Failed to read checksum data", c), WEX_ERROR_SIDE_READ,
                        "Failed to read check sum file %s", Named(c->pstrChecksumPath));
        }
        /* Entries the broken run wrote past the checkpoint are cut away. */
        if (!CutAt(iFd, static_cast<uint64_t>(ulCount) * c->ulChecksumTypeSize)) {
            return Fail(o, TypeText("Failed to seek to checksum data", c), WEX_ERROR_SIDE_SEEK,
                        "Failed to seek check sum file %s", Named(c->pstrChecksumPath));
        }
    }
    return Ok(o);
}

// Opens what the flags ask for, and skips handles that are null. The instance calls record the
// catalogue errors, so the failures here add only a log line, with code 0.
BooleanT WexBackupChecksumInitialize(WexBackupSideFilesS *ptSideFiles, const WexSideFilesTransferT *o)
{
    WexBackupSideFilesS &t = *ptSideFiles;
    if (o->lType == WEX_TRANSFER_CHECKER) {
        if (!t.bHistCompareDataPresent) {
            return Ok(o);
        }
        if (!WexBackupChecksumInitializeInstance(o, t.oHistoryRaidChecksums, eWexChecksumTypeRaid, TRUE,
                                                 FALSE)) {
            return Fail(o, "Failed to open raid checksum history file", 0, nullptr, nullptr);
        }
        if (!WexBackupChecksumInitializeInstance(o, t.oHistoryChecksums, eWexChecksumTypeStd, TRUE,
                                                 FALSE)) {
            return Fail(o, "Failed to open checksum history file", 0, nullptr, nullptr);
        }
        return Ok(o);
    }
    // A compare transfer opens no checksum files, even if set-up created a handle for one.
    if (o->lType == WEX_TRANSFER_COMPARE) {
        return Ok(o);
    }
    // The new standard file is required, whereas the history files and the new RAID file may fail
    // to open without ending set-up.
    if (t.bComputeChecksums &&
        !WexBackupChecksumInitializeInstance(o, t.oChecksums, eWexChecksumTypeStd, FALSE, TRUE)) {
        return Fail(o, "Failed to open checksum file", 0, nullptr, nullptr);
    }
    if (t.bCompareChecksums &&
        !WexBackupChecksumInitializeInstance(o, t.oHistoryChecksums, eWexChecksumTypeStd, TRUE, FALSE)) {
        return Fail(o, "Failed to open checksum history file", 0, nullptr, nullptr);
    }
    if (t.bGenerateHistCompareData &&
        !WexBackupChecksumInitializeInstance(o, t.oRaidChecksums, eWexChecksumTypeRaid, FALSE, FALSE)) {
        return Fail(o, "Failed to open raid checksum file", 0, nullptr, nullptr);
    }
    // The data is opened both when new verification data is generated from it and when it is
    // merely present. A file that cannot be opened counts as success in the instance call, so the
    // branch below is reached when the cache or the first block fails.
    if (t.bGenerateHistCompareData || t.bHistCompareDataPresent) {
        /* Without the verification data of the base the transfer goes on without reading it. */
        if (!WexBackupChecksumInitializeInstance(o, t.oHistoryRaidChecksums, eWexChecksumTypeRaid, TRUE,
                                                 FALSE)) {
            // The instance call has set the failure flag, which is taken back so that the transfer
            // can go on. Clearing bHistCompareDataPresent also keeps the later ACL and specials
            // set-up from opening their history files.
            WexServerLog(goParent, 0, eKtLogLevelError, "Failed to open raid checksum history file");
            *o->tFailure.pbInternalError = FALSE;
            t.bHistCompareDataPresent = FALSE;
        }
    }
    return Ok(o);
}

namespace {

// Clearing the field makes a second release a no-op and lets the null checks elsewhere treat the
// file as not in use.
template <typename T> void Release(T *&oField)
{
    if (oField != nullptr) {
        ObjRelease(oField);
        oField = nullptr;
    }
}

/* The new side files of a failed set-up: closed and, unless restarting, removed. */
void DropNewFiles(WexBackupSideFilesS *ptSideFiles, BooleanT bRestart)
{
    WexBackupSideFilesS &t = *ptSideFiles;
    // The paths are copied before the handles are released, since they are read through those
    // handles and are needed afterwards for unlink.
    const char *apstr[4] = {};
    if (t.oChecksums != nullptr) apstr[0] = t.oChecksums->pstrChecksumPath;
    if (t.oRaidChecksums != nullptr) apstr[1] = t.oRaidChecksums->pstrChecksumPath;
    if (t.oACLs != nullptr) apstr[2] = t.oACLs->pstrPath;
    if (t.oSpecials != nullptr) apstr[3] = t.oSpecials->pstrPath;
    std::string astr[4];
    for (int i = 0; i < 4; i++) {
        astr[i] = apstr[i] != nullptr ? apstr[i] : "";
    }
    Release(t.oChecksums);
    Release(t.oRaidChecksums);
    Release(t.oACLs);
    Release(t.oSpecials);
    // After a failed restart the files stay on disk, because they hold the data up to the
    // checkpoint that another restart would continue from. The history files are not touched in
    // either case.
    if (!bRestart) {
        for (auto &s : astr) {
            if (!s.empty()) {
                unlink(s.c_str());
            }
        }
    }
}

} // namespace

BooleanT WexBackupSideFilesSetup(WexBackupSideFilesS *ptSideFiles, const WexSideFilesTransferT *o,
                                 const char *pstrChecksums, BooleanT bGenerateVerify)
{
    WexBackupSideFilesS &t = *ptSideFiles;
    const bool bChecker = o->lType == WEX_TRANSFER_CHECKER;
    const bool bCompare = o->lType == WEX_TRANSFER_COMPARE;
    const char *pstrHistory = o->pstrHistoryPath;
    const char *pstrIndex = o->pstrIndexPath;
    // Verification data is generated only if requested, with eSystemSettings 0, and for transfers
    // that are neither checker nor compare.
    t.bGenerateHistCompareData = bGenerateVerify && o->eSystemSettings == 0 && !bChecker && !bCompare;
    if (bChecker) {
        // The checker works against the history's verification data, so without it there is
        // nothing to check and set-up ends before any handle is created.
        if (!t.bHistCompareDataPresent) {
            WexServerLog(goParent, 0, eKtLogLevelError, "History compare data not present.Please perform an update first");
            RecordError(o, WEX_ERROR_SIDE_OTHER, "%s", "History compare data not present. Please perform an update first");
            *o->tFailure.pbInternalError = TRUE;
            return FALSE;
        }
        t.oHistoryRaidChecksums = WexChecksumNew(pstrHistory, WEX_SUFFIX_RAID_CHECKSUMS);
        t.oHistoryChecksums = WexChecksumNew(pstrHistory, WEX_SUFFIX_CHECKSUMS);
        t.oHistoryACLs = WexAclNew(pstrHistory);
        t.oHistorySpecials = WexSpecialsNew(pstrHistory);
    } else if (!bCompare) {
        bool bHigh = pstrChecksums != nullptr && strcasecmp(pstrChecksums, "HIGH") == 0;
        bool bLow = pstrChecksums != nullptr && strcasecmp(pstrChecksums, "LOW") == 0;
        // An update treats HIGH and LOW alike and turns on both computing and comparing. Other
        // transfers react only to HIGH and then only compute, so LOW on a baseline turns on
        // neither. The comparison ignores case, and a null setting counts as neither.
        if (o->lType == WEX_TRANSFER_UPDATE) {
            t.bComputeChecksums = t.bCompareChecksums = (bHigh || bLow) ? TRUE : FALSE;
        } else {
            t.bComputeChecksums = bHigh ? TRUE : FALSE;
            t.bCompareChecksums = FALSE;
        }
    }
    // Generating verification data overrides the checksum setting chosen above, so this block must
    // come after it. A baseline gets no comparison.
    if (t.bGenerateHistCompareData) {
        t.bComputeChecksums = TRUE;
        if (o->lType != WEX_TRANSFER_BASELINE) {
            t.bCompareChecksums = TRUE;
        }
        t.oRaidChecksums = WexChecksumNew(pstrIndex, WEX_SUFFIX_RAID_CHECKSUMS);
        t.oACLs = WexAclNew(pstrIndex);
        t.oSpecials = WexSpecialsNew(pstrIndex);
        // When the base has no verification data, nothing can be carried over from it, and the
        // flag records that the data must be generated anew.
        t.bForceGenerateHistData = t.bHistCompareDataPresent ? FALSE : TRUE;
        // Without a history path no history handles are made. They stay null, and the functions
        // that use them then do nothing.
        if (pstrHistory != nullptr) {
            t.oHistoryRaidChecksums = WexChecksumNew(pstrHistory, WEX_SUFFIX_RAID_CHECKSUMS);
            t.oHistoryACLs = WexAclNew(pstrHistory);
            t.oHistorySpecials = WexSpecialsNew(pstrHistory);
        }
    }
    // Covers a transfer that does not generate data itself but whose base has some. The null test
    // keeps a handle made above from being replaced and leaked.
    if (t.bHistCompareDataPresent && pstrHistory != nullptr &&
        t.oHistoryRaidChecksums == nullptr) {
        t.oHistoryRaidChecksums = WexChecksumNew(pstrHistory, WEX_SUFFIX_RAID_CHECKSUMS);
    }
    if (t.bComputeChecksums && t.oChecksums == nullptr) {
        t.oChecksums = WexChecksumNew(pstrIndex, WEX_SUFFIX_CHECKSUMS);
    }
    if (t.bCompareChecksums && pstrHistory != nullptr && t.oHistoryChecksums == nullptr) {
        t.oHistoryChecksums = WexChecksumNew(pstrHistory, WEX_SUFFIX_CHECKSUMS);
    }
    const char *pstrFailed = nullptr;
    // Checksums come first because that step may clear bHistCompareDataPresent, which the two
    // following steps read. The chain stops at the first failure.
    if (!WexBackupChecksumInitialize(ptSideFiles, o)) {
        pstrFailed = "Failed to initialize checksum subsystem";
    } else if (!WexBackupACLInitialize(ptSideFiles, o)) {
        pstrFailed = "Failed to initialize ACLs";
    } else if (!WexBackupSpecialsInitialize(ptSideFiles, o)) {
        pstrFailed = "Failed to initialize Specials";
    }
    if (pstrFailed != nullptr) {
        WexServerLog(goParent, 0, eKtLogLevelError, "%s", pstrFailed);
        // Only the new files are dropped. History handles stay in the structure until they are
        // released, for instance by WexBackupSideFilesClose.
        DropNewFiles(ptSideFiles, o->bRestart);
        return FALSE;
    }
    return TRUE;
}

BooleanT WexBackupSideFilesClose(WexBackupContextO o)
{
    /* A new checksum file's partly filled cache block goes out before it is closed. */
    WexBackupChecksumFlush(o, o->tSideFiles.oChecksums);
    // Runs even if the first flush failed, and the handles are released in any case, so nothing
    // stays open. The failure is kept in the flag and reported at the end.
    WexBackupChecksumFlush(o, o->tSideFiles.oRaidChecksums);
    WexBackupSideFilesS &t = o->tSideFiles;
    Release(t.oChecksums);
    Release(t.oRaidChecksums);
    Release(t.oACLs);
    Release(t.oSpecials);
    Release(t.oHistoryChecksums);
    Release(t.oHistoryRaidChecksums);
    Release(t.oHistoryACLs);
    Release(t.oHistorySpecials);
    return Ok(o);
}

BooleanT WexBackupSideFilesSync(WexBackupContextO o)
{
    // Flushing has to precede fsync, which only covers data already written to the file and knows
    // nothing of entries in the cache. The position does not change, so the transfer can go on
    // writing afterwards.
    if (!WexBackupChecksumFlush(o, o->tSideFiles.oChecksums)) {
        return Fail(o, "Failed to flush checksum records", 0, nullptr, nullptr);
    }
    if (!WexBackupChecksumFlush(o, o->tSideFiles.oRaidChecksums)) {
        return Fail(o, "Failed to flush raid checksum records", 0, nullptr, nullptr);
    }
    struct File {
        int iFd;
        const char *pstrPath;
    };
    // A missing handle becomes descriptor -1 and is skipped by the loop. History files are left
    // out, as they are opened read-only and have nothing to sync.
    auto fnChecksum = [](void *p) {
        return p != nullptr ? File{Fd(C(p)), C(p)->pstrChecksumPath} : File{-1, nullptr};
    };
    auto fnBlob = [](void *p) { return p != nullptr ? File{B(p)->tHandle, B(p)->pstrPath} : File{-1, nullptr}; };
    for (const File &t : {fnChecksum(o->tSideFiles.oChecksums), fnChecksum(o->tSideFiles.oRaidChecksums),
                          fnBlob(o->tSideFiles.oACLs), fnBlob(o->tSideFiles.oSpecials)}) {
        // Stops at the first file that fails, so a failure leaves open whether the files after it
        // were synced.
        if (t.iFd >= 0 && fsync(t.iFd) != 0) {
            return Fail(o, std::string("Failed to sync side file ") + Named(t.pstrPath), WEX_ERROR_SIDE_WRITE,
                        "Failed to write checksum data in file %s", Named(t.pstrPath));
        }
    }
    return Ok(o);
}

/* ---- checksum entry I/O ---- */

BooleanT WexBackupChecksumEntryWrite(WexBackupContextO o, WexChecksumO c, const void *ptChecksum)
{
    if (c == nullptr) {
        return Ok(o);
    }
    // The entry reaches only the cache. It goes to disk when the block fills up or through a
    // flush, and until then a read of the file does not see it.
    memcpy(Cache(c) + static_cast<size_t>(c->ulCheckEntry) * c->ulChecksumTypeSize, ptChecksum, c->ulChecksumTypeSize);
    c->ulCheckCount++;
    c->ulCheckEntry++;
    // With 100 entries to a block, the hundredth write brings ulCheckEntry to 100 and sends the
    // block out. If that fails, the counter stays one past the last slot, so no further entry may
    // be written to the handle.
    if (c->ulCheckEntry == c->ulCacheSize) {
        if (c->tCheckHandle < 0 ||
            !FileWriteAt(Fd(c), Cache(c), static_cast<size_t>(c->ulCacheSize) * c->ulChecksumTypeSize,
                         static_cast<uint64_t>(BlockStart(c, c->ulCheckBlock)))) {
            return Fail(o, "Failed to write checksum data", WEX_ERROR_SIDE_WRITE,
                        "Failed to write checksum data in file %s", Named(c->pstrChecksumPath));
        }
        c->ulCheckBlock++;
        // Back at 0, the handle has nothing pending, and a flush right after a full block does
        // nothing.
        c->ulCheckEntry = 0;
    }
    return Ok(o);
}

// Writes the entries before ulCheckEntry and keeps the position, so it can be repeated at any
// time. With 30 entries in block 2, those 30 are written at the start of block 2, and the next
// flush or full block writes them again together with the newer ones.
BooleanT WexBackupChecksumFlush(WexBackupContextO o, WexChecksumO c)
{
    if (c == nullptr || c->ulCheckEntry == 0) {
        return Ok(o);
    }
    /* The block stays cached: the next full-block write replaces what is written here. */
    if (c->tCheckHandle < 0 || !FileWriteAt(Fd(c), Cache(c), static_cast<size_t>(c->ulCheckEntry) * c->ulChecksumTypeSize,
                                            static_cast<uint64_t>(BlockStart(c, c->ulCheckBlock)))) {
        return Fail(o, TypeText("Failed to write checksum data", c), WEX_ERROR_SIDE_WRITE,
                    "Failed to write checksum data file %s", Named(c->pstrChecksumPath));
    }
    return Ok(o);
}

// Returns a pointer into the cache that holds only until another block is loaded, so an entry must
// be used or copied before the next read. With a null handle the call succeeds and *pptEntry is
// not set.
BooleanT WexBackupChecksumEntryRead(const ByteT **pptEntry, WexBackupContextO o, WexChecksumO c)
{
    if (c == nullptr) {
        return Ok(o);
    }
    // Equality is allowed here, as it means that the cached block is used up and the next one is
    // due. A larger value means the position lies behind the entries that the block holds.
    if (c->ulCheckEntry > c->ulCheckEntries || c->tCheckHandle < 0 || Cache(c) == nullptr) {
        return Fail(o, "Failed to read history checksum data", WEX_ERROR_SIDE_READ,
                    "Failed to read history checksum data from file %s", Named(c->pstrChecksumPath));
    }
    if (c->ulCheckEntry == c->ulCheckEntries) {
        /* The next block follows at the file position only when the cached one was full. */
        long lEntries = c->ulCheckEntries == c->ulCacheSize ? LoadBlock(c, c->ulCheckBlock + 1ULL) : 0;
        // Reading past the last entry is a failure and not an end-of-file result, so callers must
        // know the count. In a file of 250 entries with 100 to a block, block 2 holds 50, and the
        // 51st read from it ends here.
        if (lEntries <= 0) {
            return Fail(o, "Failed to read history checksum data", WEX_ERROR_SIDE_READ,
                        "Failed to read history checksum data from file %s", Named(c->pstrChecksumPath));
        }
        c->ulCheckBlock++;
        c->ulCheckEntry = 0;
        c->ulCheckEntries = static_cast<uint32_t>(lEntries);
    }
    *pptEntry = Cache(c) + static_cast<size_t>(c->ulCheckEntry) * c->ulChecksumTypeSize;
    c->ulCheckEntry++;
    return Ok(o);
}

BooleanT WexBackupChecksumEntryPosition(WexBackupContextO o, WexChecksumO c, uint64_t ullOffset, uint32_t ulCount)
{
    if (c == nullptr) {
        return Ok(o);
    }
    c->ulCheckCount = ulCount;
    // An empty range needs no position, so the file is not touched and a missing file goes
    // unnoticed. The cached block and entry stay as they were.
    if (ulCount == 0) {
        return Ok(o);
    }
    uint64_t ullBlock = ullOffset / WEX_CHECKSUM_CACHE_ENTRIES;
    // The block number is kept in 32 bits. Without the test a larger one would be cut off when
    // stored and lead to a wrong block.
    if (ullBlock > UINT32_MAX) {
        return Fail(o, TypeText("Failed to seek to checksum data", c), WEX_ERROR_SIDE_SEEK,
                    "Failed to seek checksum file %s", Named(c->pstrChecksumPath));
    }
    // A block already in the cache is used again, which saves a read for each record when
    // neighbouring ranges are copied in order. Zero entries mean that nothing usable is cached, so
    // the block is loaded even if its number matches.
    if (ullBlock != c->ulCheckBlock || c->ulCheckEntries == 0) {
        if (!LoadForRead(o, c, static_cast<uint32_t>(ullBlock))) {
            return FALSE;
        }
    }
    // The entry is not compared with the number loaded. A position behind the end of the file is
    // found by the next WexBackupChecksumEntryRead.
    c->ulCheckEntry = static_cast<uint32_t>(ullOffset % WEX_CHECKSUM_CACHE_ENTRIES);
    return Ok(o);
}

BooleanT WexBackupChecksumEntryPositionForOverwrite(WexBackupContextO o, WexChecksumO c, uint64_t ullOffset)
{
    return Reposition(o, c, ullOffset);
}

BooleanT WexBackupChecksumEntryPositionForReRead(WexBackupContextO o, WexChecksumO c, uint64_t ullOffset)
{
    return Reposition(o, c, ullOffset);
}

// Copies from wherever src stands to wherever dst stands, so both must be positioned beforehand.
// Unlike the range copy, it adds to the count of dst instead of restarting it.
BooleanT WexBackupChecksumEntryCopy(WexBackupContextO o, WexChecksumO src, WexChecksumO dst, int64_t llNumEntries)
{
    if (src == nullptr || dst == nullptr) {
        return Ok(o);
    }
    for (int64_t i = 0; i < llNumEntries; i++) {
        const ByteT *pb = nullptr;
        // The entry is copied into the cache of dst before src is read again, so the pointer is
        // still valid. The call that fails has set the flag, so leaving the loop is enough for the
        // result to be FALSE.
        if (!WexBackupChecksumEntryRead(&pb, o, src) || !WexBackupChecksumEntryWrite(o, dst, pb)) {
            break;
        }
    }
    return Ok(o);
}

BooleanT WexBackupChecksumCopyEntries(uint64_t *pullOffset, WexBackupContextO o, WexChecksumO dst, WexChecksumO src,
                                      uint64_t ullOffset, uint32_t ulCount)
{
    return CopyEntries(pullOffset, o, dst, src, ullOffset, ulCount, nullptr, 0);
}

// pbBad holds one byte per block number, where non-zero means a mismatch. Entries of other types
// than RAID are copied without marks.
BooleanT WexBackupChecksumCopyEntriesWithMismatch(uint64_t *pullOffset, WexBackupContextO o, WexChecksumO dst,
                                                  WexChecksumO src, uint64_t ullOffset, uint32_t ulCount,
                                                  const ByteT *pbBad, size_t nBad)
{
    return CopyEntries(pullOffset, o, dst, src, ullOffset, ulCount, pbBad, nBad);
}

/* ---- history records ---- */

BooleanT WexBackupHistoryRecordChecksumGet(uint64_t *pullOffset, uint32_t *pulCount, const void *ptRecord)
{
    return WexHistoryChecksumRangeGet(ptRecord, pullOffset, pulCount);
}

BooleanT WexBackupHistoryRecordChecksumSet(void *ptRecord, uint64_t ullOffset, uint32_t ulCount)
{
    return WexHistoryChecksumRangeSet(ptRecord, ullOffset, ulCount);
}

BooleanT WexBackupChecksumCopy(WexBackupContextO o, void *ptRecord)
{
    uint64_t ullOffset = 0;
    uint32_t ulCount = 0;
    // Without comparison the range stays at 0 entries, so nothing is read from the history and the
    // record ends up with a count of 0.
    if (o->tSideFiles.bCompareChecksums) {
        WexBackupHistoryRecordChecksumGet(&ullOffset, &ulCount, ptRecord);
    }
    // Preset because the copy leaves the value alone when one of the two files is not in use, and
    // the record must still get a defined position.
    uint64_t ullNew = WexChecksumPosition(o->tSideFiles.oChecksums);
    if (!WexBackupChecksumCopyEntries(&ullNew, o, o->tSideFiles.oChecksums, o->tSideFiles.oHistoryChecksums, ullOffset,
                                      ulCount)) {
        return FALSE;
    }
    // The same offset and count are used for the RAID history as for the standard one, so entry n
    // of one file has to belong with entry n of the other.
    if (o->tSideFiles.bGenerateHistCompareData && o->tSideFiles.bHistCompareDataPresent) {
        uint64_t ullRaid = 0;
        // The record has room for one offset. The RAID position is used for it only when there is
        // no new standard file, and otherwise it goes into ullRaid and is dropped.
        if (!WexBackupChecksumCopyEntries(o->tSideFiles.oChecksums == nullptr ? &ullNew : &ullRaid, o,
                                          o->tSideFiles.oRaidChecksums, o->tSideFiles.oHistoryRaidChecksums, ullOffset,
                                          ulCount)) {
            return FALSE;
        }
    }
    // Reached only after all copies succeeded, so a record never points at entries whose copy was
    // reported as failed.
    WexBackupHistoryRecordChecksumSet(ptRecord, ullNew, ulCount);
    return Ok(o);
}

/* ---- ACL and specials files ---- */

BooleanT WexBackupACLInitializeInstance(const WexSideFilesTransferT *o, WexAclO b, BooleanT bIsHistory,
                                        BooleanT bMustExist)
{
    return BlobInitializeInstance(o, b, bIsHistory, bMustExist, kAcl);
}

BooleanT WexBackupSpecialsInitializeInstance(const WexSideFilesTransferT *o, WexSpecialsO b, BooleanT bIsHistory,
                                             BooleanT bMustExist)
{
    return BlobInitializeInstance(o, b, bIsHistory, bMustExist, kSpecials);
}

namespace {
BooleanT BlobInitialize(const WexBackupSideFilesS &t, const WexSideFilesTransferT *o, void *oHistory, void *oNew,
                        const BlobKind &k)
{
    // The history blob file may be missing, which only leaves a log line. The new file below is
    // required, because the copied and newly written blobs go there.
    if (t.bHistCompareDataPresent && !BlobInitializeInstance(o, B(oHistory), TRUE, FALSE, k)) {
        return FALSE;
    }
    if (o->lType != WEX_TRANSFER_COMPARE && o->lType != WEX_TRANSFER_CHECKER && t.bGenerateHistCompareData) {
        return BlobInitializeInstance(o, B(oNew), FALSE, TRUE, k);
    }
    return Ok(o);
}
} // namespace

BooleanT WexBackupACLInitialize(const WexBackupSideFilesS *ptSideFiles, const WexSideFilesTransferT *o)
{
    return BlobInitialize(*ptSideFiles, o, ptSideFiles->oHistoryACLs, ptSideFiles->oACLs, kAcl);
}
BooleanT WexBackupSpecialsInitialize(const WexBackupSideFilesS *ptSideFiles, const WexSideFilesTransferT *o)
{
    return BlobInitialize(*ptSideFiles, o, ptSideFiles->oHistorySpecials, ptSideFiles->oSpecials, kSpecials);
}

// The ACL and specials entry points differ only in the table they pass, which selects the texts
// and decides whether a failed write gets a catalogue error.
BooleanT WexBackupACLEntryPosition(WexBackupContextO o, WexAclO b, uint64_t ullIndex)
{
    return BlobPosition(o, b, ullIndex, kAcl);
}
BooleanT WexBackupACLEntryRead(const ByteT **ppt, uint32_t ulLength, WexBackupContextO o, WexAclO b)
{
    return BlobRead(ppt, ulLength, o, b, kAcl);
}
BooleanT WexBackupACLEntryWrite(WexBackupContextO o, WexAclO b, const void *p, uint32_t ulLength)
{
    return BlobWrite(o, b, p, ulLength, kAcl);
}
BooleanT WexBackupSpecialsEntryPosition(WexBackupContextO o, WexSpecialsO b, uint64_t ullIndex)
{
    return BlobPosition(o, b, ullIndex, kSpecials);
}
BooleanT WexBackupSpecialsEntryRead(const ByteT **ppt, uint32_t ulLength, WexBackupContextO o, WexSpecialsO b)
{
    return BlobRead(ppt, ulLength, o, b, kSpecials);
}
BooleanT WexBackupSpecialsEntryWrite(WexBackupContextO o, WexSpecialsO b, const void *p, uint32_t ulLength)
{
    return BlobWrite(o, b, p, ulLength, kSpecials);
}

BooleanT WexBackupACLCopy(WexBackupContextO o, void *ptRecord)
{
    WexBlobFileS *src = o->tSideFiles.oHistoryACLs;
    WexBlobFileS *dst = o->tSideFiles.oACLs;
    // Other records are skipped before their range is read, because in them it does not describe
    // an ACL blob.
    if (src == nullptr || dst == nullptr || !WexIsHistoryInodeWithChecksum(ptRecord)) {
        return Ok(o);
    }
    if (WexHistoryStreamType(ptRecord) != WEX_STREAM_TYPE_ACL) {
        return Ok(o);
    }
    uint64_t ullOffset = 0;
    uint32_t ulLength = 0;
    // For an ACL stream the record's range holds a byte offset and a byte length in the ACL file,
    // in the same fields that hold an entry index and count for checksums.
    WexBackupHistoryRecordChecksumGet(&ullOffset, &ulLength, ptRecord);
    uint64_t ullNew = 0;
    if (!BlobCopy(o, src, dst, &ullNew, ullOffset, ulLength, kAcl)) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "Failed to read ACL Data from history");
        return FALSE;
    }
    // The length stays the same and only the offset changes. A failed copy returns earlier and
    // leaves the record as it was.
    WexBackupHistoryRecordChecksumSet(ptRecord, ullNew, ulLength);
    return Ok(o);
}

// The position is handed back instead of being put into a record, so the caller has to store it.
// *pullDest is not set when a file is missing or the length is 0, and therefore needs a value
// beforehand.
BooleanT WexBackupSpecialsCopy(WexBackupContextO o, uint64_t *pullDest, uint64_t ullOffset, uint32_t ulLength)
{
    WexBlobFileS *src = o->tSideFiles.oHistorySpecials;
    WexBlobFileS *dst = o->tSideFiles.oSpecials;
    if (src == nullptr || dst == nullptr || ulLength == 0) {
        return Ok(o);
    }
    return BlobCopy(o, src, dst, pullDest, ullOffset, ulLength, kSpecials);
}
