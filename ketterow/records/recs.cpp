/*
 * recs.cpp - the record-file module: opening and creating record files,
 * reading, appending and overwriting records, positions, counts, syncing,
 * closing and deleting on release.  The external sort lives in recssort.cpp.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "coding.h"
#include "file.h"
#include "mem.h"
#include "recs.h"
#include "recsfile.h"
#include "trace.h"

// Reads and writes files of length-prefixed records through one RecsFile per handle, and keeps
// created files' directory entries durable. The Recs functions check the handle with FileOf and
// pass the call on; RecsFile serves reads from a cache of file bytes and collects appends in
// m_write, so the logical file is m_llDiskSize bytes on disk followed by the pending ones. A read
// at the end of the disk bytes, an overwrite, a restart cut, a count that must scan, a flush and a
// close push the pending bytes out first. All handles of the process share one mutex-guarded clock
// and table of directory syncs, which lets a handle skip a directory sync another one has already
// covered.
KT_TRACE_MODULE("RECS")

namespace kt::recs {

// A short read reports false with errno set to 0, while a failed read leaves errno as the call set
// it. Callers rely on this to tell a file that ended early (RECS_RESULT_DAMAGED) from a device
// error (RECS_RESULT_IO), so nothing may touch errno between this return and their test.
bool ReadAt(int iFd, void *p, size_t n, uint64_t llOffset)
{
    long lGot = FileReadAt(iFd, p, n, llOffset);
    if (lGot >= 0 && static_cast<size_t>(lGot) != n) {
        errno = 0; /* the file ended early */
    }
    return lGot >= 0 && static_cast<size_t>(lGot) == n;
}

bool WriteAt(int iFd, const void *p, size_t n, uint64_t llOffset)
{
    return FileWriteAt(iFd, p, n, llOffset) != FALSE;
}

namespace {

// Works on the text of the path alone: "a/b" gives "a", "/b" gives "/", and a bare "b" gives "."
// because it lies in the working directory.
std::string ParentOf(const std::string &strPath)
{
    size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

/*
 * The directory syncs of this process, so that files made in one directory
 * before one of its syncs began need no sync of their own: each sync and
 * each new entry takes a tick of one clock, and a sync whose tick is later
 * than an entry's began after the entry was made.
 */
std::mutex gtDirectoryMutex;
uint64_t gullDirectoryClock = 0;
// Keyed by device and inode rather than by path, so two spellings of one directory share an entry.
// The map lives on the heap and is not deleted, so no static destructor can remove it under a
// handle that is closed during process exit.
std::map<DirectoryIdT, uint64_t> *gpmDirectorySyncs = new std::map<DirectoryIdT, uint64_t>;

uint64_t DirectoryTick()
{
    std::lock_guard<std::mutex> tLock(gtDirectoryMutex);
    return ++gullDirectoryClock;
}

// The comparison is strict. With an entry made at tick 5, a recorded sync at tick 6 covers it,
// while one at tick 4 may have begun before the entry existed and does not.
bool DirectorySyncedSince(const DirectoryIdT &tDirectory, uint64_t ullTick)
{
    std::lock_guard<std::mutex> tLock(gtDirectoryMutex);
    auto it = gpmDirectorySyncs->find(tDirectory);
    return it != gpmDirectorySyncs->end() && it->second > ullTick;
}

} // namespace

bool SyncParentDirectory(const std::string &strPath)
{
    int iFd = open(ParentOf(strPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFd < 0) {
        return false;
    }
    struct stat tInfo;
    bool bKnown = fstat(iFd, &tInfo) == 0;
    // The tick must be taken before fsync starts. Taken afterwards, it could be later than the
    // tick of an entry made while the sync was running, and that entry would wrongly count as
    // covered.
    uint64_t ullTick = DirectoryTick();
    bool bOk = fsync(iFd) == 0;
    close(iFd);
    if (bOk && bKnown) {
        std::lock_guard<std::mutex> tLock(gtDirectoryMutex);
        uint64_t &ullLast = (*gpmDirectorySyncs)[DirectoryIdT(tInfo.st_dev, tInfo.st_ino)];
        // Two threads may sync the same directory and get here in either order; keeping the larger
        // tick stops the older sync from hiding the newer one.
        ullLast = std::max(ullLast, ullTick);
    }
    return bOk;
}

/* ---- sequential reader and writer ---- */

/*
 * The buffer is no larger than the range it reads: a sort of a few records
 * does not zero megabytes (Fill grows it for a longer record).
 */
SeqReader::SeqReader(int iFd, uint64_t llBegin, uint64_t llEnd, size_t nBuffer)
    : m_iFd(iFd), m_llNext(llBegin), m_llEnd(llEnd),
      m_buf(llEnd > llBegin && llEnd - llBegin < nBuffer ? static_cast<size_t>(llEnd - llBegin)
                                                         : (llEnd > llBegin ? nBuffer : 0))
{
}

// Moves the unread bytes to the front, grows the buffer to nNeed if it is smaller, then reads as
// much as fits without passing m_llEnd. True does not promise nNeed bytes: near the end of the
// range there may be fewer, so the caller has to check. The move invalidates the record pointer
// that Next gave out before.
bool SeqReader::Fill(size_t nNeed)
{
    size_t nHave = m_nLen - m_nAt;
    if (m_nAt > 0) {
        memmove(m_buf.data(), m_buf.data() + m_nAt, nHave);
        m_nAt = 0;
        m_nLen = nHave;
    }
    if (nNeed > m_buf.size()) {
        m_buf.resize(nNeed);
    }
    uint64_t llLeft = m_llEnd - m_llNext;
    size_t nRead = m_buf.size() - m_nLen;
    if (nRead > llLeft) {
        nRead = static_cast<size_t>(llLeft);
    }
    if (nRead > 0) {
        if (!ReadAt(m_iFd, m_buf.data() + m_nLen, nRead, m_llNext)) {
            return false;
        }
        m_nLen += nRead;
        m_llNext += nRead;
    }
    return true;
}

long SeqReader::Next(const uint8_t **ppRecord, uint32_t *pulLength)
{
    if (m_nLen - m_nAt < 4) {
        // Only an empty buffer with the range used up is a clean end; one to three leftover bytes
        // go on to be reported as a damaged record.
        if (m_nLen == m_nAt && m_llNext == m_llEnd) {
            return RECS_RESULT_END;
        }
        if (!Fill(4)) {
            return errno == 0 ? RECS_RESULT_DAMAGED : RECS_RESULT_IO;
        }
        if (m_nLen - m_nAt < 4) {
            return RECS_RESULT_DAMAGED;
        }
    }
    uint32_t ulLength = GetLe32(m_buf.data() + m_nAt);
    // The length is checked against everything left in the range, buffered or not, before Fill may
    // grow the buffer for it. With 60 bytes buffered and 30 still in the file, a length of 100 is
    // damage, since only 90 remain.
    long lResult = CheckLength(ulLength, (m_nLen - m_nAt) + (m_llEnd - m_llNext));
    if (lResult != RECS_RESULT_OK) {
        return lResult;
    }
    if (m_nLen - m_nAt < ulLength && !Fill(ulLength)) {
        return errno == 0 ? RECS_RESULT_DAMAGED : RECS_RESULT_IO;
    }
    *ppRecord = m_buf.data() + m_nAt;
    *pulLength = ulLength;
    // The record is consumed here but its bytes stay in place until the next Fill moves or
    // overwrites them.
    m_nAt += ulLength;
    return RECS_RESULT_OK;
}

SeqWriter::SeqWriter(int iFd, uint64_t llOffset, size_t nBuffer) : m_iFd(iFd), m_llOffset(llOffset), m_nCap(nBuffer)
{
}

// Collects bytes until the next piece no longer fits, then writes the buffer out first. With a
// capacity of 65536 and 65000 bytes held, a piece of 1000 exceeds the 536 free bytes, so the 65000
// are written and the piece starts a new buffer. A true result may only mean buffered; Finish has
// to be called at the end to learn whether the last bytes were written.
bool SeqWriter::Put(const void *p, size_t n)
{
    if (!m_bOk) {
        return false;
    }
    if (n > m_nCap - m_nLen) {
        if (!Finish()) {
            return false;
        }
        // A piece larger than the whole buffer bypasses it. This keeps the order only because
        // Finish has just emptied the buffer and moved m_llOffset to where this piece belongs.
        if (n > m_nCap) {
            m_bOk = WriteAt(m_iFd, p, n, m_llOffset);
            m_llOffset += n;
            return m_bOk;
        }
    }
    if (m_nLen + n > m_buf.size()) {
        /* The buffer grows with what is written, up to its capacity: a few records do not zero megabytes. */
        /* Never past the capacity, and never short of m_nLen + n, which the capacity holds (checked above). */
        m_buf.resize(std::min(std::max({m_buf.size() * 2, m_nLen + n, size_t{4096}}), m_nCap));
    }
    memcpy(m_buf.data() + m_nLen, p, n);
    m_nLen += n;
    return true;
}

// After a failure the held bytes are dropped and m_bOk stays false, so there is no second try and
// later calls to Put and Finish fail as well.
bool SeqWriter::Finish()
{
    if (m_bOk && m_nLen > 0) {
        m_bOk = WriteAt(m_iFd, m_buf.data(), m_nLen, m_llOffset);
        m_llOffset += m_nLen;
        m_nLen = 0;
    }
    return m_bOk;
}

/* ---- one open file ---- */

namespace {

// Zero selects the default before the limits apply; a negative value is not zero and so ends up at
// lMin.
size_t Clamp(long lValue, long lDefault, long lMin, long lMax)
{
    if (lValue == 0) {
        lValue = lDefault;
    }
    return static_cast<size_t>(lValue < lMin ? lMin : lValue > lMax ? lMax : lValue);
}

} // namespace

// Closing here still writes and syncs as Close does, but its result is lost; a caller that needs
// to know must close explicitly first.
RecsFile::~RecsFile()
{
    if (m_iFd >= 0) {
        Close();
    }
}

// On failure m_iFd stays -1, so the destructor has nothing to close or delete. The path is kept as
// given, and a relative one is resolved again for the directory sync and the deletion, so it
// depends on the working directory staying the same.
long RecsFile::Open(const char *pstrPath, long lMode, long lBufferSize, long lSortMemory)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO at the path; it is cleared again once the
    // descriptor proves to be a regular file.
    int iFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (lMode) {
    case RECS_MODE_OPEN:
    case RECS_MODE_REOPEN:
        break;
    case RECS_MODE_NEW_HISTORY:
    case RECS_MODE_CREATE:
        iFlags |= O_CREAT | O_TRUNC;
        break;
    default:
        TraceMessageInline(1, 0, eTraceLevelAlways, "RecsOpen - unknown mode %ld", lMode);
        return RECS_RESULT_INVALID;
    }
    m_strPath = pstrPath;
    m_lMode = lMode;
    m_nBuffer = Clamp(lBufferSize, RECS_DEFAULT_BUFFER_SIZE, RECS_MIN_BUFFER_SIZE, RECS_MAX_BUFFER_SIZE);
    m_nSortMemory = Clamp(lSortMemory, RECS_DEFAULT_SORT_MEMORY, RECS_MIN_SORT_MEMORY, RECS_MAX_SORT_MEMORY);

    int iFd = open(pstrPath, iFlags, 0600);
    // The fallback applies to RECS_MODE_OPEN alone, as the other modes are meant for writing. On
    // such a handle reads work and a write fails when it reaches the descriptor.
    if (iFd < 0 && lMode == RECS_MODE_OPEN && (errno == EACCES || errno == EROFS)) {
        /* A file this process may only read is still read. */
        iFd = open(pstrPath, (iFlags & ~O_RDWR) | O_RDONLY);
    }
    if (iFd < 0) {
        TraceMessageInline(2, errno, eTraceLevelNormal, "RecsOpen - cannot open record file (mode %ld): %s", lMode,
                           strerror(errno));
        return RECS_RESULT_IO;
    }
    struct stat tInfo;
    // The check is made on the opened descriptor, so the file examined is the one that will be
    // used. F_SETFL with 0 clears O_NONBLOCK and leaves the access mode as it was.
    if (fstat(iFd, &tInfo) != 0 || !S_ISREG(tInfo.st_mode) || fcntl(iFd, F_SETFL, 0) != 0) {
        TraceMessageInline(3, 0, eTraceLevelNormal, "RecsOpen - the path is not a regular file");
        close(iFd);
        return RECS_RESULT_INVALID;
    }
    m_iFd = iFd;
    /* Bytes an earlier handle or process wrote may not be on disk yet: the first sync is never skipped. */
    m_bUnsynced = true;
    if (lMode == RECS_MODE_NEW_HISTORY || lMode == RECS_MODE_CREATE) {
        // The creation mode given to open does nothing for a file that already existed, and the
        // umask may have removed bits from a new one.
        if ((tInfo.st_mode & 07777) != 0600) {
            (void)fchmod(iFd, 0600);
        }
        m_bCreated = true;
        struct stat tDirectory;
        m_bDirectoryKnown = stat(ParentOf(m_strPath).c_str(), &tDirectory) == 0;
        if (m_bDirectoryKnown) {
            m_tDirectory = DirectoryIdT(tDirectory.st_dev, tDirectory.st_ino);
        }
        // Taken after open has made the entry, so a directory sync with a later tick is certain to
        // have begun with the entry in place.
        m_ullCreatedTick = DirectoryTick();
        m_bDirty = true;
        m_bUnsynced = true;
        m_llCount = 0;
        m_llDiskSize = 0;
    } else {
        m_llDiskSize = static_cast<uint64_t>(tInfo.st_size);
    }
    /* Reopened for writing: without a seek, writes append. */
    m_llPos = lMode == RECS_MODE_REOPEN ? m_llDiskSize : 0;
    return RECS_RESULT_OK;
}

// Writes the buffered appends at the end of the disk bytes. The size moves and the buffer empties
// only on success, so Size and the position hold the same values whether it succeeds or fails.
long RecsFile::WritePending()
{
    if (m_write.empty()) {
        return RECS_RESULT_OK;
    }
    // Set before the attempt, because even a failed write may have changed the file.
    m_bDirty = true;
    m_bUnsynced = true;
    if (!WriteAt(m_iFd, m_write.data(), m_write.size(), m_llDiskSize)) {
        // Saved now because the ftruncate below may overwrite errno before the trace reads it.
        int iErr = errno;
        /* Leave no part of a record behind; the records stay buffered for a later try. */
        (void)!ftruncate(m_iFd, static_cast<off_t>(m_llDiskSize));
        TraceMessageInline(4, iErr, eTraceLevelNormal, "Record file write failed: %s", strerror(iErr));
        return RECS_RESULT_IO;
    }
    m_llDiskSize += m_write.size();
    m_write.clear();
    m_bDirty = true;
    m_bUnsynced = true;
    return RECS_RESULT_OK;
}

// Fills the cache from llOffset with a whole buffer or whatever the file still has, but at least n
// bytes. The offset must not exceed m_llDiskSize, or llLeft would wrap around.
long RecsFile::LoadCache(uint64_t llOffset, size_t n)
{
    if (m_read.size() < n || m_read.size() < m_nBuffer) {
        m_read.resize(n > m_nBuffer ? n : m_nBuffer);
    }
    uint64_t llLeft = m_llDiskSize - llOffset;
    size_t nRead = m_read.size() < llLeft ? m_read.size() : static_cast<size_t>(llLeft);
    // The cache is emptied before reading because even a failed read may have overwritten part of
    // m_read; otherwise Cached would vouch for bytes that are no longer there.
    m_nReadLen = 0;
    if (nRead < n || !ReadAt(m_iFd, m_read.data(), nRead, llOffset)) {
        return nRead < n || errno == 0 ? RECS_RESULT_DAMAGED : RECS_RESULT_IO;
    }
    m_llReadAt = llOffset;
    m_nReadLen = nRead;
    return RECS_RESULT_OK;
}

// Reads the length, checks it, then makes sure the whole record is cached. The position advances
// only on success, so a failed call can be repeated and meets the same record.
long RecsFile::Read(void **ppRecord)
{
    if (m_iFd < 0) {
        return RECS_RESULT_INVALID;
    }
    long lResult;
    // Pending appends are not visible to the cache, so they go to disk once the reader catches up
    // with them; until then they stay buffered.
    if (m_llPos >= m_llDiskSize && !m_write.empty() && (lResult = WritePending()) != RECS_RESULT_OK) {
        return lResult;
    }
    if (m_llPos >= m_llDiskSize) {
        return RECS_RESULT_END;
    }
    uint64_t llLeft = m_llDiskSize - m_llPos;
    if (llLeft < 4) {
        return RECS_RESULT_DAMAGED;
    }
    if (!Cached(m_llPos, 4) && (lResult = LoadCache(m_llPos, 4)) != RECS_RESULT_OK) {
        return lResult;
    }
    uint32_t ulLength = GetLe32(m_read.data() + (m_llPos - m_llReadAt));
    if ((lResult = CheckLength(ulLength, llLeft)) != RECS_RESULT_OK) {
        TraceMessageInline(5, 0, eTraceLevelNormal, "Record file damaged: length %u at offset %llu of %llu bytes",
                           ulLength, static_cast<unsigned long long>(m_llPos),
                           static_cast<unsigned long long>(m_llDiskSize));
        return lResult;
    }
    // The length may be cached while the rest is not. With bytes 0 to 65535 cached, a record of
    // 100 bytes at 65500 has its length in the cache but ends at 65600, so the cache is reloaded
    // from 65500.
    if (!Cached(m_llPos, ulLength) && (lResult = LoadCache(m_llPos, ulLength)) != RECS_RESULT_OK) {
        return lResult;
    }
    const uint8_t *p = m_read.data() + (m_llPos - m_llReadAt);
    // The caller gets a copy, which it may change without altering the cache and which survives a
    // reload of the cache or an overwrite.
    m_record.assign(p, p + ulLength);
    *ppRecord = m_record.data();
    m_llPos += ulLength;
    return RECS_RESULT_OK;
}

// Expects the position to equal Size and leaves it so. A record that would push the buffer past
// m_nBuffer first sends the earlier ones to disk.
long RecsFile::Append(const uint8_t *p, uint32_t ulLength)
{
    if (!m_write.empty() && m_write.size() + ulLength > m_nBuffer) {
        long lResult = WritePending();
        if (lResult != RECS_RESULT_OK) {
            return lResult;
        }
    }
    // A record larger than the buffer goes straight to the file. The step above has already
    // emptied m_write in that case, so it cannot overtake earlier records.
    if (ulLength > m_nBuffer) {
        m_bDirty = true;
        m_bUnsynced = true;
        if (!WriteAt(m_iFd, p, ulLength, m_llDiskSize)) {
            (void)!ftruncate(m_iFd, static_cast<off_t>(m_llDiskSize));
            return RECS_RESULT_IO;
        }
        m_llDiskSize += ulLength;
        m_bDirty = true;
        m_bUnsynced = true;
    } else {
        m_write.insert(m_write.end(), p, p + ulLength);
    }
    m_llPos += ulLength;
    // An unknown count (-1) stays unknown; adding to it would turn it into a false count of 0.
    if (m_llCount >= 0) {
        ++m_llCount;
    }
    return RECS_RESULT_OK;
}

// Replaces a record in place. The pending records go to disk first, because the position may lie
// among them and the checks below look only at the disk bytes.
long RecsFile::Overwrite(const uint8_t *p, uint32_t ulLength)
{
    long lResult = WritePending();
    if (lResult != RECS_RESULT_OK) {
        return lResult;
    }
    uint8_t abStored[4];
    if (m_llDiskSize - m_llPos < 4) {
        return RECS_RESULT_INVALID;
    }
    if (Cached(m_llPos, 4)) {
        memcpy(abStored, m_read.data() + (m_llPos - m_llReadAt), 4);
    } else if (!ReadAt(m_iFd, abStored, 4, m_llPos)) {
        return RECS_RESULT_IO;
    }
    uint32_t ulStored = GetLe32(abStored);
    // Equal lengths keep every later record at its offset; a shorter or longer one would leave the
    // following bytes misframed.
    if (ulStored != ulLength || ulLength > m_llDiskSize - m_llPos) {
        TraceMessageInline(6, 0, eTraceLevelAlways,
                           "Record file overwrite refused: a record of %u bytes over one of %u bytes at offset %llu",
                           ulLength, ulStored, static_cast<unsigned long long>(m_llPos));
        return RECS_RESULT_INVALID;
    }
    m_bDirty = true;
    m_bUnsynced = true;
    if (!WriteAt(m_iFd, p, ulLength, m_llPos)) {
        // A failed write may have changed some of the bytes, so the cached ones can no longer
        // stand for the file.
        DropCache();
        return RECS_RESULT_IO;
    }
    // A record wholly in the cache is updated there. One that only partly overlaps, such as bytes
    // 90 to 110 against a cache of 0 to 100, drops the cache so that a later read does not see its
    // old half.
    if (Cached(m_llPos, ulLength)) {
        memcpy(m_read.data() + (m_llPos - m_llReadAt), p, ulLength);
    } else if (m_llPos < m_llReadAt + m_nReadLen && m_llPos + ulLength > m_llReadAt) {
        DropCache();
    }
    m_llPos += ulLength;
    m_bDirty = true;
    m_bUnsynced = true;
    return RECS_RESULT_OK;
}

// Takes the length from the record's first four bytes, so the caller must supply that many
// readable bytes. The checked length leads to a cut, an append or an overwrite, depending on the
// position and on whether a seek armed the cut.
long RecsFile::Write(const void *pRecord)
{
    if (m_iFd < 0 || pRecord == nullptr) {
        return RECS_RESULT_INVALID;
    }
    const auto *p = static_cast<const uint8_t *>(pRecord);
    uint32_t ulLength = GetLe32(p);
    if (ulLength < static_cast<uint32_t>(RECS_MIN_RECORD_LENGTH) ||
        ulLength > static_cast<uint32_t>(RECS_MAX_RECORD_LENGTH)) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "RecsWrite - record length %u out of range", ulLength);
        return RECS_RESULT_INVALID;
    }
    if (m_bCutArmed && m_llPos < Size()) {
        /* Writing again from a restart position: what follows belongs to the broken run. */
        long lResult = WritePending();
        if (lResult != RECS_RESULT_OK) {
            return lResult;
        }
        m_bDirty = true;
        m_bUnsynced = true;
        if (ftruncate(m_iFd, static_cast<off_t>(m_llPos)) != 0) {
            return RECS_RESULT_IO;
        }
        TraceMessageInline(8, 0, eTraceLevelVerbose, "Record file cut at offset %llu (was %llu bytes)",
                           static_cast<unsigned long long>(m_llPos), static_cast<unsigned long long>(m_llDiskSize));
        m_llDiskSize = m_llPos;
        // How many records were cut off is not known, so the next count has to scan the file.
        m_llCount = -1;
        m_bDirty = true;
        m_bUnsynced = true;
        DropCache();
    }
    // Disarmed after the first write that gets this far, even one at the end of the file, so a
    // later write is not taken for a restart. A failed cut returns earlier and stays armed for
    // another try.
    m_bCutArmed = false;
    return m_llPos == Size() ? Append(p, ulLength) : Overwrite(p, ulLength);
}

// Checks only the range, not that a record starts there. From an offset inside a record, the next
// read takes whatever four bytes it finds as a length. The end of the file, pending appends
// included, is a valid position.
long RecsFile::Seek(int64_t llPosition)
{
    if (m_iFd < 0 || llPosition < 0 || static_cast<uint64_t>(llPosition) > Size()) {
        return RECS_RESULT_INVALID;
    }
    m_llPos = static_cast<uint64_t>(llPosition);
    m_bCutArmed = m_lMode == RECS_MODE_REOPEN;
    return RECS_RESULT_OK;
}

long RecsFile::Rewind()
{
    if (m_iFd < 0) {
        return RECS_RESULT_INVALID;
    }
    /* Unlike a seek, a rewind never arms the restart cut. */
    m_llPos = 0;
    m_bCutArmed = false;
    return RECS_RESULT_OK;
}

// Covers only what is already in the file, so callers run WritePending first. A created file also
// needs its directory entry synced once, since syncing the file's data does not promise that its
// name survives a crash.
long RecsFile::Sync()
{
    /* Nothing written since the last sync (or the durable replace of a sort): the disk holds it all. */
    if (!m_bUnsynced && (!m_bCreated || m_bDirectorySynced)) {
        return RECS_RESULT_OK;
    }
    if (fdatasync(m_iFd) != 0) {
        TraceMessageInline(9, errno, eTraceLevelNormal, "Record file sync failed: %s", strerror(errno));
        return RECS_RESULT_IO;
    }
    if (m_bCreated && !m_bDirectorySynced) {
        if (m_bDirectoryKnown && DirectorySyncedSince(m_tDirectory, m_ullCreatedTick)) {
            m_bDirectorySynced = true; /* a sync of its directory began after the entry was made */
        } else if (!SyncParentDirectory(m_strPath)) {
            return RECS_RESULT_IO;
        }
        m_bDirectorySynced = true;
    }
    // The flags are cleared only after both syncs succeed, so a failure leaves the work to the
    // next call. They differ for a file that was opened but not changed: m_bUnsynced starts true
    // and makes the first flush sync, while m_bDirty stays false and lets Close skip it.
    m_bDirty = false;
    m_bUnsynced = false;
    return RECS_RESULT_OK;
}

long RecsFile::Flush()
{
    if (m_iFd < 0) {
        return RECS_RESULT_INVALID;
    }
    long lResult = WritePending();
    return lResult != RECS_RESULT_OK ? lResult : Sync();
}

// Counts by scanning once and remembers the result, which Append then keeps current. The scan uses
// its own reader, so the position and the read cache are untouched. A failed scan stores nothing,
// and the next call tries again.
int64_t RecsFile::EntryCount()
{
    if (m_iFd < 0) {
        return -1;
    }
    if (m_llCount < 0) {
        if (WritePending() != RECS_RESULT_OK) {
            return -1;
        }
        SeqReader tReader(m_iFd, 0, m_llDiskSize, m_nBuffer);
        const uint8_t *p;
        uint32_t ulLength;
        int64_t llCount = 0;
        long lResult;
        while ((lResult = tReader.Next(&p, &ulLength)) == RECS_RESULT_OK) {
            ++llCount;
        }
        if (lResult != RECS_RESULT_END) {
            return -1;
        }
        m_llCount = llCount;
    }
    return m_llCount;
}

// Carries on after a failed write or sync so that the descriptor is released in any case, and
// reports the failure at the end. A second call returns false.
bool RecsFile::Close()
{
    if (m_iFd < 0) {
        return false;
    }
    bool bOk = WritePending() == RECS_RESULT_OK;
    // Syncing a file that is about to be deleted would be wasted work.
    if (bOk && m_bDirty && !m_bDeleteOnRelease) {
        bOk = Sync() == RECS_RESULT_OK;
    }
    if (close(m_iFd) != 0) {
        bOk = false;
    }
    // From here on reads, writes, seeks and flushes are refused, and the destructor does not close
    // a second time.
    m_iFd = -1;
    m_write.clear();
    // A file that is already gone counts as deleted; any other failure is traced but does not
    // change the result.
    if (m_bDeleteOnRelease && unlink(m_strPath.c_str()) != 0 && errno != ENOENT) {
        TraceMessageInline(10, errno, eTraceLevelNormal, "Record file could not be deleted: %s", strerror(errno));
    }
    return bOk;
}

} // namespace kt::recs

using kt::recs::RecsFile;

namespace {

RecsFile *FileOf(RecsO oRecs)
{
    if (oRecs == nullptr || !ObjCheckType(oRecs, RECS_MAGIC)) {
        return nullptr;
    }
    return static_cast<RecsFile *>(oRecs->pFile);
}

// Deleting the RecsFile closes it if it is still open, so a handle that is released without
// RecsClose still has its records written.
void RecsDestructor(void *oObject)
{
    auto *ptRecs = static_cast<RecsS *>(oObject);
    delete static_cast<RecsFile *>(ptRecs->pFile);
    ptRecs->pFile = nullptr;
}

} // namespace

long RecsOpen(RecsO *poRecs, const char *pstrPath, long lMode, long lBufferSize, long lSortMemory)
{
    if (poRecs == nullptr) {
        return RECS_RESULT_INVALID;
    }
    *poRecs = nullptr;
    if (pstrPath == nullptr || *pstrPath == '\0') {
        return RECS_RESULT_INVALID;
    }
    auto *ptFile = new RecsFile;
    long lResult = ptFile->Open(pstrPath, lMode, lBufferSize, lSortMemory);
    if (lResult != RECS_RESULT_OK) {
        delete ptFile;
        return lResult;
    }
    RecsO oRecs = ObjNew(RecsS, RECS_MAGIC, RECS_DESCRIPTOR, RecsDestructor, MemGetDefaultPoolId());
    if (oRecs == nullptr) {
        // Removes any deletion mark before the destructor closes the file, so a file that was
        // opened or created stays on disk although no handle could be made for it.
        ptFile->SetDeleteOnRelease(false);
        delete ptFile;
        return RECS_RESULT_IO;
    }
    oRecs->pFile = ptFile;
    *poRecs = oRecs;
    return RECS_RESULT_OK;
}

long RecsRead(void **ppRecord, RecsO oRecs)
{
    RecsFile *ptFile = FileOf(oRecs);
    if (ppRecord == nullptr || ptFile == nullptr) {
        return RECS_RESULT_INVALID;
    }
    *ppRecord = nullptr;
    return ptFile->Read(ppRecord);
}

// On any result but RECS_RESULT_OK both outputs are left as they were, unlike RecsRead, which
// clears its pointer for a valid handle.
long RecsReadSized(const uint8_t **ppRecord, uint32_t *pulLength, RecsO oRecs)
{
    void *p = nullptr;
    long lResult = RecsRead(&p, oRecs);
    if (lResult == RECS_RESULT_OK) {
        *ppRecord = static_cast<const uint8_t *>(p);
        *pulLength = kt::GetLe32(*ppRecord);
    }
    return lResult;
}

long RecsWrite(RecsO oRecs, const void *pRecord)
{
    RecsFile *ptFile = FileOf(oRecs);
    return ptFile != nullptr ? ptFile->Write(pRecord) : RECS_RESULT_INVALID;
}

int64 RecsPosition(RecsO oRecs)
{
    RecsFile *ptFile = FileOf(oRecs);
    return ptFile != nullptr ? ptFile->Position() : -1;
}

long RecsSeek(RecsO oRecs, int64 llPosition)
{
    RecsFile *ptFile = FileOf(oRecs);
    return ptFile != nullptr ? ptFile->Seek(llPosition) : RECS_RESULT_INVALID;
}

long RecsRewind(RecsO oRecs)
{
    RecsFile *ptFile = FileOf(oRecs);
    return ptFile != nullptr ? ptFile->Rewind() : RECS_RESULT_INVALID;
}

long RecsSort(RecsO oRecs, RecsCompareFnT fnCompare, void *pCookie)
{
    RecsFile *ptFile = FileOf(oRecs);
    return ptFile != nullptr ? ptFile->Sort(fnCompare, pCookie) : RECS_RESULT_INVALID;
}

long RecsFlush(RecsO oRecs)
{
    RecsFile *ptFile = FileOf(oRecs);
    return ptFile != nullptr ? ptFile->Flush() : RECS_RESULT_INVALID;
}

int64 RecsEntryCount(RecsO oRecs)
{
    RecsFile *ptFile = FileOf(oRecs);
    return ptFile != nullptr ? ptFile->EntryCount() : -1;
}

// The pointer leads into the handle's own string and is valid only as long as the handle's object
// exists.
const char *RecsPath(RecsO oRecs)
{
    RecsFile *ptFile = FileOf(oRecs);
    return ptFile != nullptr ? ptFile->Path().c_str() : nullptr;
}

BooleanT RecsDeleteOnRelease(RecsO oRecs, BooleanT bDelete)
{
    RecsFile *ptFile = FileOf(oRecs);
    if (ptFile == nullptr) {
        return FALSE;
    }
    ptFile->SetDeleteOnRelease(bDelete != FALSE);
    return TRUE;
}

BooleanT RecsClose(RecsO *poRecs)
{
    if (poRecs == nullptr || *poRecs == nullptr) {
        return FALSE;
    }
    RecsFile *ptFile = FileOf(*poRecs);
    // Closed explicitly before the release, because the destructor has no way to return the
    // result. Any other holder of the object is left with a closed file, on which reads and writes
    // return RECS_RESULT_INVALID.
    bool bOk = ptFile != nullptr && ptFile->Close();
    ObjRelease(*poRecs);
    *poRecs = nullptr;
    return bOk ? TRUE : FALSE;
}

long RecsLastSortRuns(RecsO oRecs)
{
    RecsFile *ptFile = FileOf(oRecs);
    return ptFile != nullptr ? ptFile->LastSortRuns() : -1;
}

// The sizes are those in force after clamping, not the arguments given to RecsOpen: a size passed
// as 0 comes back as the default. Passing them to RecsOpen again yields the same sizes.
bool RecsGetTerms(RecsO oRecs, RecsTerms *ptTerms)
{
    RecsFile *ptFile = FileOf(oRecs);
    if (ptFile == nullptr) {
        return false;
    }
    *ptTerms = RecsTerms{ptFile->BufferSize(), ptFile->SortMemory(), ptFile->DeleteOnRelease()};
    return true;
}
