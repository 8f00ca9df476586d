/*
 * wexdigestpool.cpp - the digest workers (see wexdigestpool.h).
 *
 * One run at a time: the transfer's thread posts the run, takes slices of
 * it itself, and waits until every worker has left the run before it
 * returns, so no worker reads a block after the caller reuses the chunk.
 * Slices are handed out by an atomic counter, so a worker that the machine
 * keeps waiting holds up no more than its slice.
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
    for (size_t i = nFirst; i < nEnd; i++) {
        const ByteT *pb = r.pb + i * WEX_STREAM_BLOCK;
        if (r.bDigest) {
            WexChecksumGet128Bit(pb, WEX_STREAM_BLOCK, r.ptOut[i].abDigest);
        }
        if (r.bRaid) {
            CalculateRaid4Checksum(pb, WEX_STREAM_BLOCK, &r.ptOut[i].tRaid);
        }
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
        {
            std::lock_guard<std::mutex> tLock(m_tMutex);
            m_tRun = r;
            m_nNext.store(0, std::memory_order_relaxed);
            m_nBusy = m_vThreads.size();
            m_ullGeneration++;
        }
        m_tWake.notify_all();
        Take(r);
        std::unique_lock<std::mutex> tLock(m_tMutex);
        m_tDone.wait(tLock, [this] { return m_nBusy == 0; });
    }

private:
    /* Slices of the run until none is left. */
    void Take(const Run &r)
    {
        for (;;) {
            size_t nFirst = m_nNext.fetch_add(kSliceBlocks, std::memory_order_relaxed);
            if (nFirst >= r.nBlocks) {
                return;
            }
            DigestSlice(r, nFirst, std::min(nFirst + kSliceBlocks, r.nBlocks));
        }
    }

    void Work()
    {
        uint64_t ullSeen = 0;
        for (;;) {
            Run r;
            {
                std::unique_lock<std::mutex> tLock(m_tMutex);
                m_tWake.wait(tLock, [&] { return m_bStop || m_ullGeneration != ullSeen; });
                if (m_bStop) {
                    return;
                }
                ullSeen = m_ullGeneration;
                r = m_tRun;
            }
            Take(r);
            {
                std::lock_guard<std::mutex> tLock(m_tMutex);
                m_nBusy--;
            }
            m_tDone.notify_one();
        }
    }

    pid_t m_tOwner;
    std::vector<std::thread> m_vThreads;
    std::mutex m_tMutex;
    std::condition_variable m_tWake;
    std::condition_variable m_tDone;
    Run m_tRun;
    std::atomic<size_t> m_nNext{0};
    size_t m_nBusy = 0;
    uint64_t m_ullGeneration = 0;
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
