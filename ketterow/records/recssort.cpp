/*
 * recssort.cpp - the record-file module's external sort.
 *
 * Phase 1 reads the file in order into one block of the memory budget:
 * records are copied upwards from the block's start and their offsets are
 * stored downwards from its end, so the block is full exactly when the two
 * meet.  A full block is sorted (only the 4-byte offsets move) and written
 * out as a run into an anonymous file (O_TMPFILE) in the file's directory.
 * When the whole file fits in one block, the sorted block is written
 * straight to the output and no run is made.
 *
 * Phase 2 merges the runs with a binary heap, at most as many at a time as
 * the budget gives buffers of 64 KiB for (127 for 8 MiB), each run and the
 * output getting an equal share of the budget.  More runs than that are
 * merged in earlier passes into fewer, larger runs.  Runs are anonymous:
 * closing them frees their space, and a process that dies leaves none.
 *
 * Ties go to the run formed first, so the merge never reorders records that
 * the comparator calls equal across runs.
 *
 * The caller (RecsFile::Sort) owns the output file: it is synced and
 * renamed over the original only when this returns success.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

#include "coding.h"
#include "file.h"
#include "recs.h"
#include "recsfile.h"
#include "trace.h"

KT_TRACE_MODULE("RECS")

namespace kt::recs {

namespace {

/* The smallest share of the budget a merged run gets for its buffer. */
constexpr size_t kMinMergeBuffer = 64 * 1024;

/* An anonymous run file, closed (and so freed) with the object. */
class RunFile {
public:
    RunFile() = default;
    explicit RunFile(int iFd) : m_iFd(iFd) {}
    RunFile(RunFile &&o) noexcept : m_iFd(o.m_iFd), m_llSize(o.m_llSize) { o.m_iFd = -1; }
    RunFile &operator=(RunFile &&o) noexcept
    {
        std::swap(m_iFd, o.m_iFd);
        std::swap(m_llSize, o.m_llSize);
        return *this;
    }
    RunFile(const RunFile &) = delete;
    ~RunFile()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }
    int Fd() const { return m_iFd; }
    uint64_t Size() const { return m_llSize; }
    void SetSize(uint64_t ll) { m_llSize = ll; }

private:
    int m_iFd = -1;
    uint64_t m_llSize = 0;
};

/* A file that has no name: O_TMPFILE in the directory, else a named file unlinked at once. */
int OpenRunFile(const std::string &strPath)
{
    size_t nSlash = strPath.rfind('/');
    std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    int iFd = open(strDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (iFd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return iFd;
    }
    std::string strTemplate = strPath + ".run.XXXXXX";
    iFd = mkostemp(strTemplate.data(), O_CLOEXEC);
    if (iFd >= 0) {
        unlink(strTemplate.c_str());
    }
    return iFd;
}

class Sorter {
public:
    Sorter(const std::string &strPath, RecsCompareFnT fn, void *pCookie, size_t nBudget, size_t nIoBuffer)
        : m_strPath(strPath), m_fnCompare(fn), m_pCookie(pCookie), m_nBudget(nBudget), m_nIoBuffer(nIoBuffer)
    {
    }

    long FormRuns(int iInFd, uint64_t llSize, int iOutFd);
    long MergeRuns(int iOutFd);
    int64_t Count() const { return m_llCount; }
    long Runs() const { return m_lRuns; }
    bool Direct() const { return m_bDirect; }

private:
    struct Head {
        const uint8_t *p;
        uint32_t ulLength;
        uint32_t ulRun;
    };

    long SpillBlock(int iOutFd);
    long MergeGroup(std::vector<RunFile> &atInputs, size_t nFirst, size_t nCount, int iOutFd, uint64_t *pllSize);
    bool Before(const Head &a, const Head &b) const
    {
        int i = m_fnCompare(m_pCookie, a.p, b.p);
        return i < 0 || (i == 0 && a.ulRun < b.ulRun);
    }
    void SiftDown(std::vector<Head> &atHeap, size_t i) const;

    std::string m_strPath;
    RecsCompareFnT m_fnCompare;
    void *m_pCookie;
    size_t m_nBudget;
    size_t m_nIoBuffer;

    std::unique_ptr<uint8_t[]> m_pBlock;
    size_t m_nBlock = 0;   /* bytes of the block (a multiple of 4) */
    size_t m_nRecords = 0; /* bytes of records from the start */
    size_t m_nSlots = 0;   /* offsets stored below the end */

    std::vector<RunFile> m_atRuns;
    int64_t m_llCount = 0;
    long m_lRuns = 0;
    bool m_bDirect = false;
};

long Sorter::SpillBlock(int iOutFd)
{
    uint8_t *pBase = m_pBlock.get();
    auto *pulFirst = reinterpret_cast<uint32_t *>(pBase + m_nBlock) - m_nSlots;
    std::sort(pulFirst, pulFirst + m_nSlots, [this, pBase](uint32_t a, uint32_t b) {
        return m_fnCompare(m_pCookie, pBase + a, pBase + b) < 0;
    });

    RunFile tRun;
    if (iOutFd < 0) {
        tRun = RunFile(OpenRunFile(m_strPath));
        if (tRun.Fd() < 0) {
            TraceMessageInline(20, errno, eTraceLevelNormal, "Sort: cannot make a run file: %s", strerror(errno));
            return RECS_RESULT_IO;
        }
    }
    SeqWriter tWriter(iOutFd >= 0 ? iOutFd : tRun.Fd(), 0, m_nIoBuffer);
    /* The offsets were stored downwards, so the sorted order runs from pulFirst up. */
    for (size_t i = 0; i < m_nSlots; ++i) {
        const uint8_t *p = pBase + pulFirst[i];
        if (!tWriter.Put(p, GetLe32(p))) {
            break;
        }
    }
    if (!tWriter.Finish()) {
        TraceMessageInline(21, errno, eTraceLevelNormal, "Sort: writing %s failed: %s",
                           iOutFd >= 0 ? "the sorted file" : "a run", strerror(errno));
        return RECS_RESULT_IO;
    }
    ++m_lRuns;
    if (iOutFd < 0) {
        tRun.SetSize(tWriter.Offset());
        m_atRuns.push_back(std::move(tRun));
    }
    m_nRecords = 0;
    m_nSlots = 0;
    if (m_nBlock > (m_nBudget & ~static_cast<size_t>(3))) {
        /* The block grew for one long record; the next run keeps to the budget again. */
        m_nBlock = m_nBudget & ~static_cast<size_t>(3);
        m_pBlock.reset(new uint8_t[m_nBlock]);
    }
    return RECS_RESULT_OK;
}

long Sorter::FormRuns(int iInFd, uint64_t llSize, int iOutFd)
{
    m_nBlock = m_nBudget & ~static_cast<size_t>(3);
    m_pBlock.reset(new uint8_t[m_nBlock]);
    SeqReader tReader(iInFd, 0, llSize, m_nIoBuffer);
    const uint8_t *p;
    uint32_t ulLength;
    long lResult;
    while ((lResult = tReader.Next(&p, &ulLength)) == RECS_RESULT_OK) {
        size_t nNeed = ulLength + sizeof(uint32_t);
        if (m_nRecords + nNeed > m_nBlock - m_nSlots * sizeof(uint32_t)) {
            if (m_nSlots > 0 && (lResult = SpillBlock(-1)) != RECS_RESULT_OK) {
                return lResult;
            }
            if (nNeed > m_nBlock) {
                /* One record longer than the budget: the block grows for it alone. */
                m_nBlock = (nNeed + 3) & ~static_cast<size_t>(3);
                m_pBlock.reset(new uint8_t[m_nBlock]);
            }
        }
        memcpy(m_pBlock.get() + m_nRecords, p, ulLength);
        ++m_nSlots;
        reinterpret_cast<uint32_t *>(m_pBlock.get() + m_nBlock)[-static_cast<ptrdiff_t>(m_nSlots)] =
            static_cast<uint32_t>(m_nRecords);
        m_nRecords += ulLength;
        ++m_llCount;
    }
    if (lResult != RECS_RESULT_END) {
        TraceMessageInline(22, 0, eTraceLevelNormal, "Sort: reading the records failed (%ld) after %lld records",
                           lResult, static_cast<long long>(m_llCount));
        return lResult;
    }
    if (m_atRuns.empty()) {
        /* Everything fitted at once: the sorted block is the output. */
        m_bDirect = true;
        lResult = m_nSlots > 0 ? SpillBlock(iOutFd) : RECS_RESULT_OK;
        m_lRuns = 1;
    } else if (m_nSlots > 0) {
        lResult = SpillBlock(-1);
    }
    m_pBlock.reset();
    return lResult;
}

void Sorter::SiftDown(std::vector<Head> &atHeap, size_t i) const
{
    size_t n = atHeap.size();
    Head tMoving = atHeap[i];
    for (;;) {
        size_t nChild = 2 * i + 1;
        if (nChild >= n) {
            break;
        }
        if (nChild + 1 < n && Before(atHeap[nChild + 1], atHeap[nChild])) {
            ++nChild;
        }
        if (!Before(atHeap[nChild], tMoving)) {
            break;
        }
        atHeap[i] = atHeap[nChild];
        i = nChild;
    }
    atHeap[i] = tMoving;
}

long Sorter::MergeGroup(std::vector<RunFile> &atInputs, size_t nFirst, size_t nCount, int iOutFd, uint64_t *pllSize)
{
    size_t nShare = m_nBudget / (nCount + 1);
    if (nShare < 4096) {
        nShare = 4096;
    }
    std::vector<SeqReader> atReaders;
    atReaders.reserve(nCount);
    std::vector<Head> atHeap;
    atHeap.reserve(nCount);
    for (size_t i = 0; i < nCount; ++i) {
        const RunFile &tRun = atInputs[nFirst + i];
        atReaders.emplace_back(tRun.Fd(), 0, tRun.Size(), nShare);
        Head tHead{nullptr, 0, static_cast<uint32_t>(i)};
        long lResult = atReaders.back().Next(&tHead.p, &tHead.ulLength);
        if (lResult == RECS_RESULT_OK) {
            atHeap.push_back(tHead);
        } else if (lResult != RECS_RESULT_END) {
            return lResult;
        }
    }
    for (size_t i = atHeap.size() / 2; i-- > 0;) {
        SiftDown(atHeap, i);
    }
    SeqWriter tWriter(iOutFd, 0, nShare);
    while (!atHeap.empty()) {
        Head &tTop = atHeap[0];
        if (!tWriter.Put(tTop.p, tTop.ulLength)) {
            break;
        }
        long lResult = atReaders[tTop.ulRun].Next(&tTop.p, &tTop.ulLength);
        if (lResult == RECS_RESULT_END) {
            tTop = atHeap.back();
            atHeap.pop_back();
        } else if (lResult != RECS_RESULT_OK) {
            return lResult;
        }
        if (!atHeap.empty()) {
            SiftDown(atHeap, 0);
        }
    }
    if (!tWriter.Finish()) {
        TraceMessageInline(23, errno, eTraceLevelNormal, "Sort: writing merged records failed: %s", strerror(errno));
        return RECS_RESULT_IO;
    }
    *pllSize = tWriter.Offset();
    return RECS_RESULT_OK;
}

long Sorter::MergeRuns(int iOutFd)
{
    size_t nFanIn = m_nBudget / kMinMergeBuffer;
    nFanIn = nFanIn > 3 ? nFanIn - 1 : 2;
    /* Earlier passes merge the oldest runs into new ones until one pass can take the rest. */
    size_t nFirst = 0;
    while (m_atRuns.size() - nFirst > nFanIn) {
        RunFile tMerged(OpenRunFile(m_strPath));
        if (tMerged.Fd() < 0) {
            return RECS_RESULT_IO;
        }
        uint64_t llSize = 0;
        long lResult = MergeGroup(m_atRuns, nFirst, nFanIn, tMerged.Fd(), &llSize);
        if (lResult != RECS_RESULT_OK) {
            return lResult;
        }
        tMerged.SetSize(llSize);
        for (size_t i = nFirst; i < nFirst + nFanIn; ++i) {
            m_atRuns[i] = RunFile(); /* frees its space now */
        }
        nFirst += nFanIn;
        m_atRuns.push_back(std::move(tMerged));
    }
    uint64_t llSize = 0;
    return MergeGroup(m_atRuns, nFirst, m_atRuns.size() - nFirst, iOutFd, &llSize);
}

} // namespace

long RecsFile::SortInto(int iOutFd, RecsCompareFnT fnCompare, void *pCookie, int64_t *pllCount)
{
    Sorter tSorter(m_strPath, fnCompare, pCookie, m_nSortMemory, m_nBuffer);
    long lResult;
    try {
        lResult = tSorter.FormRuns(m_iFd, m_llDiskSize, iOutFd);
        if (lResult == RECS_RESULT_OK && !tSorter.Direct()) {
            lResult = tSorter.MergeRuns(iOutFd);
        }
    } catch (const std::bad_alloc &) {
        TraceMessageInline(26, 0, eTraceLevelAlways, "Sort: out of memory");
        lResult = RECS_RESULT_IO;
    }
    m_lLastSortRuns = tSorter.Runs();
    *pllCount = tSorter.Count();
    return lResult;
}

namespace {

struct SortJob {
    RecsFile *pFile;
    RecsCompareFnT fnCompare;
    void *pCookie;
    int64_t llCount;
    long lResult;
};

} // namespace

BooleanT RecsFile::SortIntoReplacement(int iOutFd, void *pCookie)
{
    auto *p = static_cast<SortJob *>(pCookie);
    p->lResult = p->pFile->SortInto(iOutFd, p->fnCompare, p->pCookie, &p->llCount);
    return p->lResult == RECS_RESULT_OK ? TRUE : FALSE;
}

long RecsFile::Sort(RecsCompareFnT fnCompare, void *pCookie)
{
    if (m_iFd < 0 || fnCompare == nullptr) {
        return RECS_RESULT_INVALID;
    }
    long lResult = WritePending();
    if (lResult != RECS_RESULT_OK) {
        return lResult;
    }
    /* The sorted records go to "<path>.new" and replace the file durably; the handle follows them. */
    SortJob tJob{this, fnCompare, pCookie, 0, RECS_RESULT_IO};
    int iOutFd = -1;
    FileReplaceT tReplace{};
    tReplace.lMode = 0600;
    tReplace.bReadWrite = TRUE;
    tReplace.pfnWrite = SortIntoReplacement;
    tReplace.pCookie = &tJob;
    tReplace.piKeepFd = &iOutFd;
    BooleanT bReplaced = FileReplace(m_strPath.c_str(), &tReplace);
    if (iOutFd < 0) {
        lResult = tJob.lResult != RECS_RESULT_OK ? tJob.lResult : RECS_RESULT_IO;
        TraceMessageInline(25, errno, eTraceLevelNormal, "Sort failed (%ld); the file is left as it was", lResult);
        return lResult;
    }
    /* The path names the sorted file now: the handle follows it. */
    close(m_iFd);
    m_iFd = iOutFd;
    DropCache();
    m_llPos = 0;
    m_bCutArmed = false;
    m_llCount = tJob.llCount;
    m_bDirty = false;
    /* Synced before its rename: only a failed directory sync leaves something to sync. */
    m_bUnsynced = !bReplaced;
    if (!bReplaced) {
        /* Renamed, but its directory could not be synced. */
        return RECS_RESULT_IO;
    }
    m_bDirectorySynced = true;
    return RECS_RESULT_OK;
}

} // namespace kt::recs
