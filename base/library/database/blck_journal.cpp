/*
 * blck_journal.cpp - the rollback journal of a block file: its encoder and
 * decoder, writing and removing it, rolling a block file back from it at
 * the next open, and the writes and syncs that a commit is made of (with
 * the seams that let tests fail them and benchmarks skip the syncs).
 *
 * It knows the block file only as bytes at offsets: which blocks a commit
 * changes and what the control block holds is blck.cpp's business.
 */
#include "blck_journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <zlib.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "coding.h"
#include "file.h"
#include "trace.h"

KT_TRACE_MODULE("BLCKJRNL")

namespace {

BlckWriteSeamFnT gfnSeam = nullptr;
bool gbSyncing = true;

/* The largest journal read back: a release touches a few hundred blocks at most. */
constexpr uint64_t kMaxJournalSize = 1ULL << 30;

/* How much of a step the seam lets through; lLength when there is no seam. */
long SeamAllows(size_t lLength)
{
    return gfnSeam != nullptr ? gfnSeam(lLength) : static_cast<long>(lLength);
}

/* A step the seam refuses outright. */
bool SeamRefuses()
{
    if (SeamAllows(0) < 0) {
        errno = EIO;
        return true;
    }
    return false;
}

std::string DirectoryOf(const std::string &strPath)
{
    size_t lSlash = strPath.rfind('/');
    return lSlash == std::string::npos ? "." : (lSlash == 0 ? "/" : strPath.substr(0, lSlash));
}

/* The whole journal file, bounded; false (errno set) when it cannot be read. */
bool ReadJournal(int iFd, std::vector<ByteT> *pvBytes)
{
    struct stat tStat;
    if (fstat(iFd, &tStat) != 0) {
        return false;
    }
    if (!S_ISREG(tStat.st_mode) || static_cast<uint64_t>(tStat.st_size) > kMaxJournalSize) {
        /* Not a journal this library wrote: treated as an incomplete one. */
        pvBytes->clear();
        return true;
    }
    pvBytes->resize(static_cast<size_t>(tStat.st_size));
    size_t lHave = 0;
    if (!BlckReadAt(iFd, 0, pvBytes->data(), pvBytes->size(), &lHave)) {
        return false;
    }
    pvBytes->resize(lHave);
    return true;
}

} // namespace

namespace {

#if defined(__x86_64__)
/*
 * The same CRC-32 computed by folding with carry-less multiplication: a
 * commit's journal (tens of KB) took a sixth of a delete through zlib's
 * table-driven code.  Folds 64 bytes at a time, then 16, then reduces to
 * 32 bits (Barrett); the constants are those of the bit-reflected IEEE
 * polynomial.  lLength is a multiple of 16, at least 64; lCrc and the
 * result are the register values (pre- and post-inverted by the caller).
 */
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldCrc32(uint32_t lCrc, const ByteT *pb, size_t lLength)
{
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4ULL, 0x01c6e41596ULL};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0ULL, 0x00ccaa009eULL};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124ULL, 0x0000000000ULL};
    alignas(16) static const uint64_t poly[] = {0x01db710641ULL, 0x01f7011641ULL};
    auto Load = [](const ByteT *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    __m128i x1 = Load(pb);
    __m128i x2 = Load(pb + 16);
    __m128i x3 = Load(pb + 32);
    __m128i x4 = Load(pb + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(lCrc)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k1k2));
    pb += 64;
    lLength -= 64;
    while (lLength >= 64) {
        __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), Load(pb));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), Load(pb + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), Load(pb + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), Load(pb + 48));
        pb += 64;
        lLength -= 64;
    }
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
    for (__m128i xNext : {x2, x3, x4}) {
        __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, xNext), x5);
    }
    while (lLength >= 16) {
        __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, Load(pb)), x5);
        pb += 16;
        lLength -= 16;
    }
    /* 128 bits to 64. */
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    /* Barrett reduction to 32 bits. */
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool CanFold()
{
    static const bool bCan = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return bCan;
}
#endif

} // namespace

uint32_t BlckCrc32(uint32_t lCrc, const void *pData, size_t lLength)
{
    const auto *pb = static_cast<const ByteT *>(pData);
#if defined(__x86_64__)
    if (lLength >= 64 && CanFold()) {
        size_t lFolded = lLength & ~static_cast<size_t>(15);
        lCrc = ~FoldCrc32(~lCrc, pb, lFolded);
        pb += lFolded;
        lLength -= lFolded;
    }
#endif
    return static_cast<uint32_t>(crc32_z(lCrc, pb, lLength));
}

std::vector<ByteT> BlckJournalEncode(const BlckJournalT &tJournal)
{
    std::vector<ByteT> v;
    BlckJournalEncodeInto(tJournal, &v);
    return v;
}

size_t BlckJournalEntryOffset(const BlckJournalT &tJournal, size_t lEntry)
{
    size_t lAt = BLCK_JOURNAL_HEADER_SIZE;
    for (size_t i = 0; i < lEntry && i < tJournal.vEntries.size(); ++i) {
        lAt += BLCK_JOURNAL_ENTRY_HEADER_SIZE + tJournal.vEntries[i].lLength;
    }
    return lAt + BLCK_JOURNAL_ENTRY_HEADER_SIZE;
}

bool BlckJournalEncodeInto(const BlckJournalT &tJournal, std::vector<ByteT> *pv, BlckJournalFillFnT fnFill,
                           void *pCookie)
{
    size_t lSize = BLCK_JOURNAL_HEADER_SIZE + BLCK_JOURNAL_TRAILER_SIZE;
    for (const BlckJournalEntryT &tEntry : tJournal.vEntries) {
        lSize += BLCK_JOURNAL_ENTRY_HEADER_SIZE + tEntry.lLength;
    }
    /* Every byte is written below: a buffer used before is only resized. */
    pv->resize(lSize);
    ByteT *pb = pv->data();
    kt::PutLe32(pb + BLCK_JOURNAL_MAGIC_OFFSET, BLCK_JOURNAL_MAGIC);
    kt::PutLe32(pb + BLCK_JOURNAL_VERSION_OFFSET, BLCK_JOURNAL_VERSION);
    kt::PutLe32(pb + BLCK_JOURNAL_BLOCK_SIZE_OFFSET, BLCK_BLOCK_SIZE);
    kt::PutLe32(pb + BLCK_JOURNAL_COUNT_OFFSET, static_cast<uint32_t>(tJournal.vEntries.size()));
    kt::PutLe64(pb + BLCK_JOURNAL_FILE_SIZE_OFFSET, tJournal.llFileSize);
    size_t lAt = BLCK_JOURNAL_HEADER_SIZE;
    for (size_t i = 0; i < tJournal.vEntries.size(); ++i) {
        const BlckJournalEntryT &tEntry = tJournal.vEntries[i];
        kt::PutLe32(pb + lAt + BLCK_JOURNAL_ENTRY_ID_OFFSET, static_cast<uint32_t>(tEntry.tId));
        kt::PutLe32(pb + lAt + BLCK_JOURNAL_ENTRY_LENGTH_OFFSET, static_cast<uint32_t>(tEntry.lLength));
        ByteT *pbInto = pb + lAt + BLCK_JOURNAL_ENTRY_HEADER_SIZE;
        if (tEntry.pbData == nullptr && tEntry.lLength != 0) {
            if (fnFill == nullptr || !fnFill(i, pbInto, pCookie)) {
                return false;
            }
        } else if (tEntry.lLength != 0) {
            memcpy(pbInto, tEntry.pbData, tEntry.lLength);
        }
        lAt += BLCK_JOURNAL_ENTRY_HEADER_SIZE + tEntry.lLength;
    }
    kt::PutLe32(pb + lAt + BLCK_JOURNAL_TRAILER_END_OFFSET, BLCK_JOURNAL_END_MAGIC);
    kt::PutLe32(pb + lAt + BLCK_JOURNAL_TRAILER_CRC_OFFSET, BlckCrc32(0, pb, lAt));
    return true;
}

bool BlckJournalDecode(const ByteT *pbData, size_t lLength, BlckJournalT *ptJournal)
{
    ptJournal->vEntries.clear();
    if (lLength < static_cast<size_t>(BLCK_JOURNAL_HEADER_SIZE + BLCK_JOURNAL_TRAILER_SIZE)) {
        return false;
    }
    size_t lBody = lLength - BLCK_JOURNAL_TRAILER_SIZE;
    kt::KtReader tTrailer(pbData + lBody, BLCK_JOURNAL_TRAILER_SIZE);
    uint32_t lEnd = 0;
    uint32_t lCrc = 0;
    if (!tTrailer.Le32(&lEnd) || !tTrailer.Le32(&lCrc) || lEnd != BLCK_JOURNAL_END_MAGIC ||
        lCrc != BlckCrc32(0, pbData, lBody)) {
        return false;
    }
    kt::KtReader tReader(pbData, lBody);
    uint32_t lMagic = 0;
    uint32_t lVersion = 0;
    uint32_t lBlockSize = 0;
    uint32_t lCount = 0;
    uint64_t llFileSize = 0;
    if (!tReader.Le32(&lMagic) || !tReader.Le32(&lVersion) || !tReader.Le32(&lBlockSize) || !tReader.Le32(&lCount) ||
        !tReader.Le64(&llFileSize) || lMagic != BLCK_JOURNAL_MAGIC || lVersion != BLCK_JOURNAL_VERSION ||
        lBlockSize != static_cast<uint32_t>(BLCK_BLOCK_SIZE) || llFileSize > BLCK_JOURNAL_MAX_FILE_SIZE) {
        return false;
    }
    /* Every entry takes at least a control block's bytes: the count is bounded by the journal itself. */
    if (lCount > tReader.Left() / (BLCK_JOURNAL_ENTRY_HEADER_SIZE + BLCK_CONTROL_BLOCK_SIZE)) {
        return false;
    }
    std::unordered_set<int32_t> sSeen;
    for (uint32_t i = 0; i < lCount; ++i) {
        int32_t lId = 0;
        uint32_t lBytes = 0;
        if (!tReader.Le32Signed(&lId) || !tReader.Le32(&lBytes)) {
            return false;
        }
        bool bControl = lId == BLCK_JOURNAL_CONTROL_ID;
        uint64_t llOffset = bControl ? 0 : (static_cast<uint64_t>(lId) + 1) * BLCK_BLOCK_SIZE;
        if ((!bControl && lId < 0) ||
            lBytes != static_cast<uint32_t>(bControl ? BLCK_CONTROL_BLOCK_SIZE : BLCK_BLOCK_SIZE) ||
            llOffset >= llFileSize || !sSeen.insert(lId).second) {
            return false;
        }
        const uint8_t *pb = tReader.Take(lBytes);
        if (pb == nullptr) {
            return false;
        }
        ptJournal->vEntries.push_back({lId, pb, lBytes});
    }
    if (!tReader.AtEnd()) {
        return false;
    }
    ptJournal->llFileSize = llFileSize;
    return true;
}

void BlckSetWriteSeam(BlckWriteSeamFnT fnSeam)
{
    gfnSeam = fnSeam;
}

void BlckSetSyncing(bool bSync)
{
    gbSyncing = bSync;
}

bool BlckReadAt(int iFd, int64_t llOffset, void *pData, size_t lLength, size_t *plRead)
{
    *plRead = 0;
    if (iFd < 0) {
        errno = EBADF;
        return false;
    }
    long lGot = FileReadAt(iFd, pData, lLength, static_cast<uint64_t>(llOffset));
    if (lGot < 0) {
        return false;
    }
    *plRead = static_cast<size_t>(lGot);
    return true;
}

bool BlckJournalWriteAt(int iFd, int64_t llOffset, const void *pData, size_t lLength)
{
    if (iFd < 0) {
        errno = EBADF;
        return false;
    }
    long lAllowed = SeamAllows(lLength);
    bool bCut = lAllowed < static_cast<long>(lLength);
    size_t lToWrite = bCut ? static_cast<size_t>(lAllowed < 0 ? 0 : lAllowed) : lLength;
    const auto *pb = static_cast<const ByteT *>(pData);
    if (!FileWriteAt(iFd, pb, lToWrite, static_cast<uint64_t>(llOffset))) {
        return false;
    }
    if (bCut) {
        errno = EIO;
        return false;
    }
    return true;
}

bool BlckJournalSync(int iFd)
{
    if (SeamRefuses()) {
        return false;
    }
    if (!gbSyncing) {
        return true;
    }
    int iResult;
    do {
        iResult = fdatasync(iFd);
    } while (iResult != 0 && errno == EINTR);
    return iResult == 0;
}

bool BlckJournalSyncDirectory(const std::string &strPath)
{
    if (SeamRefuses()) {
        return false;
    }
    if (!gbSyncing) {
        return true;
    }
    int iDir = open(DirectoryOf(strPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iDir < 0) {
        return false;
    }
    int iResult;
    do {
        iResult = fsync(iDir);
    } while (iResult != 0 && errno == EINTR);
    int iError = errno;
    close(iDir);
    errno = iError;
    return iResult == 0;
}

namespace {

/* The kept journal holds no journal (empty, or its header invalidated) and is still the journal's name. */
bool HoldsNoJournal(int iJournal)
{
    struct stat tStat;
    if (fstat(iJournal, &tStat) != 0 || tStat.st_nlink == 0) {
        return false;
    }
    if (tStat.st_size == 0) {
        return true;
    }
    ByteT abMagic[4];
    size_t lGot = 0;
    return BlckReadAt(iJournal, BLCK_JOURNAL_MAGIC_OFFSET, abMagic, sizeof abMagic, &lGot) &&
           lGot == sizeof abMagic && kt::GetLe32(abMagic) == BLCK_JOURNAL_INVALID_MAGIC;
}

} // namespace

size_t BlckJournalLength(const ByteT *pbData, size_t lLength)
{
    kt::KtReader tReader(pbData, lLength);
    uint32_t lCount = 0;
    if (!tReader.Skip(BLCK_JOURNAL_COUNT_OFFSET) || !tReader.Le32(&lCount) ||
        !tReader.Skip(BLCK_JOURNAL_HEADER_SIZE - BLCK_JOURNAL_COUNT_OFFSET - 4)) {
        return lLength;
    }
    /* Each entry is walked over by its own length: the walk ends with the bytes at the latest. */
    for (uint32_t i = 0; i < lCount; ++i) {
        uint32_t lBytes = 0;
        if (!tReader.Skip(BLCK_JOURNAL_ENTRY_LENGTH_OFFSET) || !tReader.Le32(&lBytes) || !tReader.Skip(lBytes)) {
            return lLength;
        }
    }
    if (!tReader.Skip(BLCK_JOURNAL_TRAILER_SIZE)) {
        return lLength;
    }
    return lLength - tReader.Left();
}

bool BlckJournalWrite(int *piJournal, const std::string &strJournal, const std::vector<ByteT> &vBytes)
{
    if (*piJournal >= 0 && !HoldsNoJournal(*piJournal)) {
        /* A kept journal that still holds one, or lost its name: start afresh. */
        close(*piJournal);
        *piJournal = -1;
    }
    bool bNew = *piJournal < 0;
    if (bNew) {
        /* A leftover of a release that failed without removing it holds nothing anyone needs. */
        unlink(strJournal.c_str());
        int iFd;
        do {
            iFd = open(strJournal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (iFd < 0 && errno == EINTR);
        if (iFd < 0) {
            TraceMessageInline(1, errno, eTraceLevelAlways, "Failed to create journal %s: %s", strJournal.c_str(),
                               strerror(errno));
            return false;
        }
        *piJournal = iFd;
    }
    /* The directory entry of a kept journal was synced when it was made: that step then has nothing to do. */
    bool bOk = BlckJournalWriteAt(*piJournal, 0, vBytes.data(), vBytes.size()) && BlckJournalSync(*piJournal) &&
               (bNew ? BlckJournalSyncDirectory(strJournal) : !SeamRefuses());
    if (!bOk) {
        int iError = errno;
        TraceMessageInline(2, iError, eTraceLevelAlways, "Failed to write journal %s: %s", strJournal.c_str(),
                           strerror(iError));
        close(*piJournal);
        *piJournal = -1;
        /* An incomplete journal that stays (the unlink failing too) is discarded by the next open or commit. */
        if (!SeamRefuses()) {
            unlink(strJournal.c_str());
        }
        errno = iError;
    }
    return bOk;
}

bool BlckJournalClear(int iJournal)
{
    /* Four bytes over the magic, no change of the file's size: cheaper than emptying it. */
    ByteT abInvalid[4];
    kt::PutLe32(abInvalid, BLCK_JOURNAL_INVALID_MAGIC);
    if (!BlckJournalWriteAt(iJournal, BLCK_JOURNAL_MAGIC_OFFSET, abInvalid, sizeof abInvalid)) {
        TraceMessageInline(4, errno, eTraceLevelAlways, "Failed to invalidate the journal: %s", strerror(errno));
        return false;
    }
    return true;
}

void BlckJournalClose(int *piJournal, const std::string &strJournal)
{
    if (*piJournal < 0) {
        return;
    }
    if (HoldsNoJournal(*piJournal)) {
        unlink(strJournal.c_str());
    }
    close(*piJournal);
    *piJournal = -1;
}

bool BlckJournalRemove(const std::string &strJournal)
{
    if (SeamRefuses() || (unlink(strJournal.c_str()) != 0 && errno != ENOENT)) {
        TraceMessageInline(3, errno, eTraceLevelAlways, "Failed to remove journal %s: %s", strJournal.c_str(),
                           strerror(errno));
        return false;
    }
    return true;
}

bool BlckJournalRollBack(int iFd, const BlckJournalT &tJournal)
{
    for (const BlckJournalEntryT &tEntry : tJournal.vEntries) {
        int64_t llOffset = tEntry.tId == BLCK_JOURNAL_CONTROL_ID ? 0 : (static_cast<int64_t>(tEntry.tId) + 1) *
                                                                           BLCK_BLOCK_SIZE;
        if (!BlckJournalWriteAt(iFd, llOffset, tEntry.pbData, tEntry.lLength)) {
            return false;
        }
    }
    if (SeamRefuses()) {
        return false;
    }
    int iResult;
    do {
        iResult = ftruncate(iFd, static_cast<off_t>(tJournal.llFileSize));
    } while (iResult != 0 && errno == EINTR);
    return iResult == 0 && BlckJournalSync(iFd);
}

BlckRecoverE BlckJournalRecover(const char *pstrPath)
{
    std::string strJournal = std::string(pstrPath) + BLCK_JOURNAL_SUFFIX;
    int iJournal;
    do {
        iJournal = open(strJournal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (iJournal < 0 && errno == EINTR);
    if (iJournal < 0) {
        if (errno == ENOENT) {
            return eBlckRecoverNothing;
        }
        if (errno != ELOOP) {
            TraceMessageInline(10, errno, eTraceLevelAlways, "Failed to open journal %s: %s", strJournal.c_str(),
                               strerror(errno));
            return eBlckRecoverFailed;
        }
    }
    std::vector<ByteT> vBytes;
    bool bRead = iJournal < 0 || ReadJournal(iJournal, &vBytes);
    int iError = errno;
    if (iJournal >= 0) {
        close(iJournal);
    }
    if (!bRead) {
        TraceMessageInline(11, iError, eTraceLevelAlways, "Failed to read journal %s: %s", strJournal.c_str(),
                           strerror(iError));
        return eBlckRecoverFailed;
    }
    BlckJournalT tJournal;
    if (!BlckJournalDecode(vBytes.data(), BlckJournalLength(vBytes.data(), vBytes.size()), &tJournal)) {
        /* Its writing was cut short: nothing of the block file was overwritten. */
        TraceMessageInline(12, 0, eTraceLevelAlways, "Discarding the incomplete journal %s (%zu bytes)",
                           strJournal.c_str(), vBytes.size());
        return BlckJournalRemove(strJournal) ? eBlckRecoverDiscarded : eBlckRecoverFailed;
    }
    int iFd;
    do {
        iFd = open(pstrPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (iFd < 0 && errno == EINTR);
    if (iFd < 0 && errno == ENOENT) {
        /* The file it belongs to is gone: there is nothing to put back. */
        TraceMessageInline(16, 0, eTraceLevelAlways, "Discarding the journal %s of a file that is gone",
                           strJournal.c_str());
        return BlckJournalRemove(strJournal) ? eBlckRecoverDiscarded : eBlckRecoverFailed;
    }
    if (iFd < 0) {
        TraceMessageInline(13, errno, eTraceLevelAlways, "Failed to open %s to roll it back: %s", pstrPath,
                           strerror(errno));
        return eBlckRecoverFailed;
    }
    bool bOk = BlckJournalRollBack(iFd, tJournal);
    iError = errno;
    close(iFd);
    if (!bOk) {
        TraceMessageInline(14, iError, eTraceLevelAlways, "Failed to roll %s back: %s", pstrPath, strerror(iError));
        return eBlckRecoverFailed;
    }
    TraceMessageInline(15, 0, eTraceLevelAlways, "Rolled %s back to %llu bytes (%zu blocks) from its journal",
                       pstrPath, static_cast<unsigned long long>(tJournal.llFileSize), tJournal.vEntries.size());
    return BlckJournalRemove(strJournal) ? eBlckRecoverRolledBack : eBlckRecoverFailed;
}
