/*
 * wexdigestpool.cpp - the digest workers (see wexdigestpool.h).
 *
 * One run at a time: the transfer's thread posts the run, takes slices of
 * it itself, and waits until every slice is done before it returns, so no
 * worker reads a block after the caller reuses the chunk.  Slices are
 * claimed from an atomic ticket that carries the run's generation, so a
 * worker that the machine keeps waiting holds up no more than the slice it
 * claimed, and one that wakes after the run is over claims nothing.
 */
#include "wexdigestpool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "trace.h"
#include "wexmd4lanes.h"
#include "wexstream.h"

KT_TRACE_MODULE("WEXDIGEST")

namespace {

constexpr long kMaxThreads = 64;
/* Blocks one slice holds, and the shortest run worth handing to the workers. */
constexpr size_t kSliceBlocks = 8;
constexpr size_t kMinParallelBlocks = 16;

struct Run {
    const ByteT *pb = nullptr;
    size_t nBlocks = 0;
    bool bDigest = false;
    bool bRaid = false;
    WexBlockDigestT *ptOut = nullptr;
};

void DigestSlice(const Run &r, size_t nFirst, size_t nEnd)
{
    if (r.bDigest && nEnd > nFirst) {
        /* Side by side in vector lanes: the same digests as one at a time (wexmd4lanes.h). */
        WexChecksumGet128BitBlocks(r.pb + nFirst * WEX_STREAM_BLOCK, nEnd - nFirst, r.ptOut[nFirst].abDigest,
                                   sizeof(WexBlockDigestT));
    }
    for (size_t i = nFirst; i < nEnd && r.bRaid; i++) {
        CalculateRaid4Checksum(r.pb + i * WEX_STREAM_BLOCK, WEX_STREAM_BLOCK, &r.ptOut[i].tRaid);
    }
}

class Pool {
public:
    explicit Pool(long lWorkers) : m_tOwner(getpid())
    {
        /* The workers take no signal: handlers run on the transfer's thread as before. */
        sigset_t tAll;
        sigset_t tOld;
        sigfillset(&tAll);
        pthread_sigmask(SIG_SETMASK, &tAll, &tOld);
        for (long i = 0; i < lWorkers; i++) {
            try {
                m_vThreads.emplace_back([this] { Work(); });
            } catch (const std::system_error &) {
                TraceMessageInline(1, 0, eTraceLevelNormal, "Digest worker %ld not started", i + 1);
                break;
            }
        }
        pthread_sigmask(SIG_SETMASK, &tOld, nullptr);
    }
    ~Pool()
    {
        {
            std::lock_guard<std::mutex> tLock(m_tMutex);
            m_bStop = true;
        }
        m_tWake.notify_all();
        for (std::thread &t : m_vThreads) {
            t.join();
        }
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    pid_t Owner() const { return m_tOwner; }
    size_t Workers() const { return m_vThreads.size(); }

    void Digest(const Run &r)
    {
        uint32_t ulGeneration = 0;
        {
            std::lock_guard<std::mutex> tLock(m_tMutex);
            m_tRun = r;
            ulGeneration = ++m_ulGeneration;
            m_nCompleted = 0;
            m_ullTicket.store(static_cast<uint64_t>(ulGeneration) << 32, std::memory_order_release);
        }
        m_tWake.notify_all();
        size_t nMine = Take(r, ulGeneration);
        std::unique_lock<std::mutex> tLock(m_tMutex);
        m_nCompleted += nMine;
        m_tDone.wait(tLock, [&] { return m_nCompleted == r.nBlocks; });
    }

private:
    /*
     * Slices of run ulGeneration until none is left; the blocks done.  A slice is claimed only while the
     * ticket still names this run, so a worker that wakes late takes nothing of a run that is over, and the
     * caller waits only for the slices that were claimed, never for a worker that is still asleep.
     */
    size_t Take(const Run &r, uint32_t ulGeneration)
    {
        size_t nDone = 0;
        uint64_t ullTicket = m_ullTicket.load(std::memory_order_acquire);
        for (;;) {
            size_t nFirst = static_cast<uint32_t>(ullTicket);
            if ((ullTicket >> 32) != ulGeneration || nFirst >= r.nBlocks) {
                return nDone;
            }
            if (m_ullTicket.compare_exchange_weak(ullTicket, ullTicket + kSliceBlocks, std::memory_order_acq_rel)) {
                size_t nEnd = std::min(nFirst + kSliceBlocks, r.nBlocks);
                DigestSlice(r, nFirst, nEnd);
                nDone += nEnd - nFirst;
                ullTicket = m_ullTicket.load(std::memory_order_acquire);
            }
        }
    }

    void Work()
    {
        uint32_t ulSeen = 0;
        for (;;) {
            Run r;
            {
                std::unique_lock<std::mutex> tLock(m_tMutex);
                m_tWake.wait(tLock, [&] { return m_bStop || m_ulGeneration != ulSeen; });
                if (m_bStop) {
                    return;
                }
                ulSeen = m_ulGeneration;
                r = m_tRun;
            }
            size_t nDone = Take(r, ulSeen);
            if (nDone == 0) {
                continue;
            }
            bool bAll = false;
            {
                std::lock_guard<std::mutex> tLock(m_tMutex);
                m_nCompleted += nDone;
                bAll = m_nCompleted == r.nBlocks;
            }
            if (bAll) {
                m_tDone.notify_one();
            }
        }
    }

    pid_t m_tOwner;
    std::vector<std::thread> m_vThreads;
    std::mutex m_tMutex;
    std::condition_variable m_tWake;
    std::condition_variable m_tDone;
    Run m_tRun;                           /* the run of m_ulGeneration */
    uint32_t m_ulGeneration = 0;          /* runs posted so far */
    size_t m_nCompleted = 0;              /* blocks of the current run done */
    std::atomic<uint64_t> m_ullTicket{0}; /* the run's generation << 32 | its next unclaimed block */
    bool m_bStop = false;
};

long glThreads = 0; /* 0 until set or read */
Pool *gpPool = nullptr;

long DefaultThreads()
{
    long lCores = static_cast<long>(std::thread::hardware_concurrency());
    return std::clamp(lCores, 1L, 4L);
}

long Sane(long l) { return l <= 0 ? DefaultThreads() : std::min(l, kMaxThreads); }

/* The pool of this process with the threads asked for, or nullptr when the caller's thread is to do all. */
Pool *ThePool()
{
    long lWorkers = WexDigestThreads() - 1;
    if (gpPool != nullptr && gpPool->Owner() != getpid()) {
        gpPool = nullptr; /* a forked child: the workers are its parent's; the object is left as it is */
    }
    if (gpPool != nullptr && static_cast<long>(gpPool->Workers()) != lWorkers) {
        delete gpPool;
        gpPool = nullptr;
    }
    if (gpPool == nullptr && lWorkers > 0) {
        gpPool = new Pool(lWorkers);
        TraceMessageInline(2, 0, eTraceLevelVerbose, "%zu digest workers", gpPool->Workers());
    }
    return gpPool != nullptr && gpPool->Workers() > 0 ? gpPool : nullptr;
}

} // namespace

void WexDigestSetThreads(long lThreads) { glThreads = Sane(lThreads); }

long WexDigestThreads()
{
    if (glThreads == 0) {
        long l = 0;
        if (!CfgGetInteger(&l, "ketterow.cfg", "Wex", "Digest Threads", 0)) {
            l = 0;
        }
        glThreads = Sane(l);
    }
    return glThreads;
}

void WexDigestBlocks(const ByteT *pb, size_t nBlocks, bool bDigest, bool bRaid, WexBlockDigestT *ptOut)
{
    Run r{pb, nBlocks, bDigest, bRaid, ptOut};
    if (nBlocks == 0 || !(bDigest || bRaid)) {
        return;
    }
    Pool *pPool = nBlocks >= kMinParallelBlocks ? ThePool() : nullptr;
    if (pPool == nullptr) {
        DigestSlice(r, 0, nBlocks);
        return;
    }
    pPool->Digest(r);
}
