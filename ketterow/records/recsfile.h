/*
 * recsfile.h - inside the record-file module: the state of one open record
 * file, and the buffered sequential reader and writer that the handle's
 * count and the external sort share.  Nothing here is part of the module's
 * interface (recs.h).
 */
#ifndef KT_RECORDS_RECSFILE_H
#define KT_RECORDS_RECSFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "qbtypes.h"
#include "recstypes.h"

namespace kt::recs {

/* A directory: its device and inode. */
using DirectoryIdT = std::pair<dev_t, ino_t>;

/* Whole reads and writes at an offset, retried on EINTR and short counts; false with errno set. */
bool ReadAt(int iFd, void *p, size_t n, uint64_t llOffset);
bool WriteAt(int iFd, const void *p, size_t n, uint64_t llOffset);
/* Syncs the directory that holds strPath. */
bool SyncParentDirectory(const std::string &strPath);

/* Checks a stored record length against the limits and the bytes that remain. */
inline long CheckLength(uint32_t ulLength, uint64_t llLeft)
{
    if (ulLength < static_cast<uint32_t>(RECS_MIN_RECORD_LENGTH) ||
        ulLength > static_cast<uint32_t>(RECS_MAX_RECORD_LENGTH) || ulLength > llLeft) {
        return RECS_RESULT_DAMAGED;
    }
    return RECS_RESULT_OK;
}

/*
 * Reads the records of [llBegin, llEnd) of a descriptor in order through a
 * buffer that always holds the whole current record.
 */
class SeqReader {
public:
    SeqReader(int iFd, uint64_t llBegin, uint64_t llEnd, size_t nBuffer);
    /* RECS_RESULT_OK with the record in place (valid until the next call), END, DAMAGED or IO. */
    long Next(const uint8_t **ppRecord, uint32_t *pulLength);
    size_t Capacity() const { return m_buf.size(); }

private:
    bool Fill(size_t nNeed);

    int m_iFd;
    uint64_t m_llNext; /* file offset of the first byte not yet in the buffer */
    uint64_t m_llEnd;
    std::vector<uint8_t> m_buf;
    size_t m_nAt = 0;  /* first unread byte in the buffer */
    size_t m_nLen = 0; /* bytes held */
};

/* Appends bytes to a descriptor from an offset through a buffer; the first failure sticks. */
class SeqWriter {
public:
    SeqWriter(int iFd, uint64_t llOffset, size_t nBuffer);
    bool Put(const void *p, size_t n);
    bool Finish();
    uint64_t Offset() const { return m_llOffset + m_nLen; }

private:
    int m_iFd;
    uint64_t m_llOffset; /* file offset of the buffer's first byte */
    size_t m_nCap;       /* the most the buffer holds before it is written */
    std::vector<uint8_t> m_buf;
    size_t m_nLen = 0;
    bool m_bOk = true;
};

/* One open record file. */
class RecsFile {
public:
    ~RecsFile();

    long Open(const char *pstrPath, long lMode, long lBufferSize, long lSortMemory);
    long Read(void **ppRecord);
    long Write(const void *pRecord);
    long Seek(int64_t llPosition);
    long Rewind();
    long Sort(RecsCompareFnT fnCompare, void *pCookie);
    long Flush();
    int64_t EntryCount();
    /* Writes what is buffered, syncs a changed kept file, closes and deletes when marked. */
    bool Close();

    int64_t Position() const { return static_cast<int64_t>(m_llPos); }
    const std::string &Path() const { return m_strPath; }
    void SetDeleteOnRelease(bool b) { m_bDeleteOnRelease = b; }
    bool DeleteOnRelease() const { return m_bDeleteOnRelease; }
    long BufferSize() const { return static_cast<long>(m_nBuffer); }
    long SortMemory() const { return static_cast<long>(m_nSortMemory); }
    /* Sorted runs the last sort formed (1 when everything fitted in memory at once). */
    long LastSortRuns() const { return m_lLastSortRuns; }

private:
    uint64_t Size() const { return m_llDiskSize + m_write.size(); }
    long WritePending();
    long Append(const uint8_t *p, uint32_t ulLength);
    long Overwrite(const uint8_t *p, uint32_t ulLength);
    long Sync();
    bool Cached(uint64_t llOffset, size_t n) const
    {
        return llOffset >= m_llReadAt && llOffset + n <= m_llReadAt + m_nReadLen;
    }
    long LoadCache(uint64_t llOffset, size_t n);
    void DropCache() { m_nReadLen = 0; }
    /* The sort's two phases (recssort.cpp). */
    long SortInto(int iOutFd, RecsCompareFnT fnCompare, void *pCookie, int64_t *pllCount);
    /* The writer of the durable replace that puts the sorted file in place. */
    static BooleanT SortIntoReplacement(int iOutFd, void *pCookie);

    std::string m_strPath;
    int m_iFd = -1;
    long m_lMode = 0;
    size_t m_nBuffer = RECS_DEFAULT_BUFFER_SIZE;
    size_t m_nSortMemory = RECS_DEFAULT_SORT_MEMORY;
    bool m_bDeleteOnRelease = false;
    bool m_bCreated = false;       /* this handle made the directory entry */
    bool m_bDirectorySynced = false;
    bool m_bDirty = false;         /* changed since the last sync */
    bool m_bDirectoryKnown = false; /* m_tDirectory holds the directory the entry was made in */
    DirectoryIdT m_tDirectory{0, 0};
    uint64_t m_ullCreatedTick = 0;  /* when the entry was made, on the clock of directory syncs */
    bool m_bUnsynced = true;       /* may hold bytes not known to be on disk (a sync has nothing to skip) */
    bool m_bCutArmed = false;      /* mode 4: the next write cuts the file at the position */
    uint64_t m_llDiskSize = 0;     /* bytes in the file; pending appends follow */
    std::vector<uint8_t> m_write;  /* appended records not yet written */
    uint64_t m_llPos = 0;
    std::vector<uint8_t> m_read;   /* cache of file bytes from m_llReadAt */
    uint64_t m_llReadAt = 0;
    size_t m_nReadLen = 0;
    std::vector<uint8_t> m_record; /* the record RecsRead handed out */
    int64_t m_llCount = -1;        /* records in the file, -1 until counted */
    long m_lLastSortRuns = 0;
};

} // namespace kt::recs

/* For the module's tests: the runs the handle's last sort formed. */
long RecsLastSortRuns(RecsO oRecs);

/* What a handle was opened with, for reopening a file under the same terms. */
struct RecsTerms {
    long lBufferSize;
    long lSortMemory;
    bool bDeleteOnRelease;
};
bool RecsGetTerms(RecsO oRecs, RecsTerms *ptTerms);

#endif
