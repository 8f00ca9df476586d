/*
 * dumpfile.cpp - writing and reading dump files (interface in dumpfile.h,
 * layouts in dumpformat.h).
 *
 * Writing: blocks gather in a 16-block buffer; a full buffer, or a flush,
 * becomes one chunk (compressed, then encrypted in place) written at the
 * file's stored size, which counts the headers too.  The headers are written
 * when a file starts and again, with the final sizes and the tag, when it is
 * finished; the chunk tables follow the chunks.  New files are created
 * owner-only and never over an existing name or through a link.  Chunks to
 * compress go to a few worker threads and are stored back in their order;
 * every chunk is stored before a flush (a checkpoint), before a file ends
 * or may end, and at close, so the files are those of inline compression.
 *
 * Reading: nothing read from a file is trusted.  Before the first block of a
 * compressed or encrypted file is handed out, its headers, every chunk table
 * and the sum of the stored sizes are checked against the file's real size,
 * and an encrypted file's tag is checked against all of its ciphertext.  Each
 * chunk is checked again as it is read (the tables are read one at a time,
 * so memory stays bounded whatever the file says).
 */
#include "dumpfile.h"
#include "vnfile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>

namespace {

// Moves blocks between session->in_buf and numbered dump files. Going out, write_dump_block
// chooses the file, write_dump_block2 gathers blocks, and WriteChunk and StoreChunk pack and place
// them. Coming in, read_dump_block walks from file to file, while StartInputFile checks each one
// and NextChunk unpacks it. The state lives in session->out and session->in, whose cipher contexts
// depend on everything passed through them, so chunks must go through in file order. Packed output
// needs init_vorn_comp_encr after opening and before its first block; the resume functions rebuild
// the same state in mid-file.
constexpr int64_t kCompressedSlack = 65616; /* a chunk's worth and the compression header */
constexpr int64_t kPlainSlack = 65536;
constexpr size_t kRawRead = VN_CHUNK_SIZE;

/* Writes all bytes at an offset: 0, or -1 after a short write, or the errno. */
int PWriteAll(int iFd, const void *pData, size_t nSize, uint64_t llOffset)
{
    // Positional writes leave the descriptor's own offset alone, so the headers at the front can
    // be rewritten after the chunks without any seeking.
    const auto *pb = static_cast<const uint8_t *>(pData);
    while (nSize > 0) {
        ssize_t n = vn_retry_eintr([&] { return pwrite(iFd, pb, nSize, static_cast<off_t>(llOffset)); });
        if (n < 0) {
            return errno;
        }
        // Reported apart from an errno, because a write that takes nothing sets none and would
        // otherwise repeat without end.
        if (n == 0) {
            return -1;
        }
        pb += n;
        nSize -= static_cast<size_t>(n);
        llOffset += static_cast<uint64_t>(n);
    }
    return 0;
}

/* Reads up to nSize bytes at an offset, stopping at the end of the file; -1 on a read error. */
ssize_t PReadFull(int iFd, void *pData, size_t nSize, uint64_t llOffset)
{
    auto *pb = static_cast<uint8_t *>(pData);
    size_t nDone = 0;
    while (nDone < nSize) {
        ssize_t n =
            vn_retry_eintr([&] { return pread(iFd, pb + nDone, nSize - nDone, static_cast<off_t>(llOffset + nDone)); });
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            // The end of the file is not an error here. The short count lets StartInputFile probe
            // files smaller than an identifier.
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(nDone);
}

// Turns PWriteAll's three kinds of result into a message and a yes or no: an errno is explained,
// -1 is called a short write, and 0 passes silently.
bool ReportWrite(int iResult)
{
    if (iResult > 0) {
        fprintf(stderr, "Bad write in dump file: %s\n", strerror(iResult));
    } else if (iResult < 0) {
        fprintf(stderr, "Short write in dump file\n");
    }
    return iResult == 0;
}

/* Reads exactly nSize bytes at an offset, with the reading side's messages. */
bool ReadExactly(int iFd, void *pData, size_t nSize, uint64_t llOffset)
{
    ssize_t n = PReadFull(iFd, pData, nSize, llOffset);
    if (n < 0) {
        fprintf(stderr, "Bad read from Source: %s\n", strerror(errno));
        return false;
    }
    // Callers ask only for ranges that the file's size has promised, so fewer bytes mean the file
    // ended early.
    if (static_cast<size_t>(n) != nSize) {
        fprintf(stderr, "Short read from Source\n");
        return false;
    }
    return true;
}

// Returns false in every case, so a check can report and fail in one return statement. The
// attribute lets the compiler match the arguments with the format. An explanation longer than 255
// characters is cut, but the file's name is printed separately and stays whole.
__attribute__((format(printf, 2, 3))) bool Damaged(const std::string &strFile, const char *pstrFormat, ...)
{
    char acWhy[256];
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    vsnprintf(acWhy, sizeof acWhy, pstrFormat, tArgs);
    va_end(tArgs);
    fprintf(stderr, "Dump file %s is damaged: %s\n", strFile.c_str(), acWhy);
    return false;
}

void ReportDigest()
{
    fprintf(stderr, "The data digest code does not match the expected value\n");
}

/*
 * Shows a prompt on the standard error and reads one answer line from the
 * prompt descriptor: its first character ('\n' for an empty line), or -1 at
 * the end of the input.
 */
int Ask(const rpl_Session *session, const std::string &strPrompt)
{
    fputs(strPrompt.c_str(), stderr);
    fflush(stderr);
    int iFirst = -1;
    // One byte at a time, so nothing behind the newline is consumed and the next question finds
    // its own answer. The rest of a long line is read and dropped.
    for (;;) {
        char c;
        ssize_t n = vn_retry_eintr([&] { return read(session->prompt_fd, &c, 1); });
        // If the input ends in mid-line, the first character already read still counts as the
        // answer; -1 comes back only when there was none.
        if (n <= 0) {
            return iFirst;
        }
        if (iFirst < 0) {
            iFirst = static_cast<unsigned char>(c);
        }
        if (c == '\n') {
            return iFirst;
        }
    }
}

std::string Format(const char *pstrFormat, const std::string &strName)
{
    // The format must hold a single %s. Its two characters are replaced by the name, so this size
    // is two more than needed: "x %s" with "ab" reserves 6 and yields 4. The resize below drops
    // the rest.
    std::string s(strlen(pstrFormat) + strName.size(), '\0');
    int n = snprintf(s.data(), s.size() + 1, pstrFormat, strName.c_str());
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

/* "%s.%d" of a prefix, without the length limit (for messages). */
std::string RawName(const std::string &strPrefix, int n)
{
    return strPrefix + "." + std::to_string(n);
}

int ModeOfKeySize(int iBits)
{
    // Sizes other than 256 and 192 fall to mode 1, the 128-bit key.
    return iBits == 256 ? 3 : iBits == 192 ? 2 : 1;
}

/* ---- writing ---- */

uint32_t OutputHeadersSize(const rpl_Session *session)
{
    // 80 bytes for compression, 464 for encryption, 544 for both and 0 for a raw dump. Chunks
    // begin at this offset.
    return (session->compress ? VN_COMP_HEADER_SIZE : 0) + (session->encrypt ? VN_ENCR_HEADER_SIZE : 0);
}

/* A newly opened output file, not yet started. */
void AdoptOutput(vn_output_dump *po, int iFd, const std::string &strName, bool bNull)
{
    // Resets the position but not the headers or tables; those come from init_vorn_comp_encr for a
    // new file and from vn_resume_output for a continued one.
    po->fd = iFd;
    po->name = strName;
    po->to_null = bNull;
    po->started = false;
    po->dst_file_size = 0;
    po->blocks_buffered = 0;
}

bool CreateDumpFile(rpl_Session *session, const std::string &strName, const std::string &strShown)
{
    vn_output_dump &o = session->out;
    // An empty name is vn_dump_file_name's sign for one that is too long. The message then needs
    // strShown, since strName has nothing to print.
    if (strName.empty()) {
        fprintf(stderr, "Error creating %s: %s\n", strShown.c_str(), strerror(ENAMETOOLONG));
        return false;
    }
    int iFd = vn_retry_eintr(
        [&] { return open(strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (iFd < 0) {
        fprintf(stderr, "Error creating %s: %s\n", strName.c_str(), strerror(errno));
        return false;
    }
    AdoptOutput(&o, iFd, strName, false);
    return true;
}

// Called twice for a file: at the start, with sizes of zero, to take up the room, and at the end
// with the final values. Both calls write the same ranges, the encryption header standing behind
// the compression header when there is one.
bool WriteOutputHeaders(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    if (session->compress) {
        uint8_t ab[VN_COMP_HEADER_SIZE];
        vn_put_comp_header(&o.comp, ab);
        if (!ReportWrite(PWriteAll(o.fd, ab, sizeof ab, 0))) {
            return false;
        }
    }
    if (session->encrypt) {
        uint8_t ab[VN_ENCR_HEADER_SIZE];
        vn_put_encr_header(&o.encr, ab);
        if (!ReportWrite(PWriteAll(o.fd, ab, sizeof ab, session->compress ? VN_COMP_HEADER_SIZE : 0))) {
            return false;
        }
    }
    return true;
}

/* A chunk's stored bytes, after any compression: encrypted, entered in the table and written at the stored size. */
bool StoreChunk(rpl_Session *session, uint8_t *pData, uint32_t nStored)
{
    vn_output_dump &o = session->out;
    const bool bPacked = session->compress || session->encrypt;
    // Encryption does not change the length, so with both options the two headers count the same
    // stored bytes. ReadInputHeaders refuses a file where they differ.
    if (session->compress) {
        o.comp.compressed_size += nStored;
    }
    if (session->encrypt) {
        // Encrypts in place and moves the context on, which is why chunks must arrive here in
        // their final order.
        fcrypt_encrypt(pData, nStored, &o.cx);
        o.encr.encrypted_size += nStored;
    }
    if (bPacked) {
        // A new table begins only when there is another chunk to enter, so a table that has just
        // filled up can still be the last one. The earlier table loses its mark, since the reading
        // side refuses a marked table with others behind it.
        if (o.tables.empty() || o.tables.back().num_chunks == VN_MAX_CHUNKS) {
            if (!o.tables.empty()) {
                o.tables.back().last = 0;
            }
            o.tables.emplace_back();
        }
        chunk_header_type &t = o.tables.back();
        t.chunk_sizes[t.num_chunks++] = nStored;
    }
    if (!ReportWrite(PWriteAll(o.fd, pData, nStored, o.dst_file_size))) {
        return false;
    }
    // Advanced only after the write succeeded. It is both the file's size so far and the offset of
    // the next chunk.
    o.dst_file_size += nStored;
    return true;
}

} // namespace

/*
 * Worker threads compress whole chunks while the stream goes on; the
 * writing thread takes the results back strictly in the order the chunks
 * were made and stores each as an inline compression would have, so the
 * file is the same byte for byte.  At most kInFlightPerThread chunks per
 * worker wait, so memory stays bounded.
 */
struct vn_chunk_pool {
    // One chunk on its way through the pool. The writing thread fills the input before queueing
    // it, one worker then owns the buffers, and the results are published under the lock by
    // setting done.
    struct Job {
        std::vector<uint8_t> in;
        uint32_t bytes = 0;
        std::vector<uint8_t> out;
        // The used length of out, whose own size stays at the largest possible result.
        uLongf packed = 0;
        bool ok = false;
        bool done = false;
    };
    static constexpr size_t kInFlightPerThread = 2;

    // Guards the three queues, the stop flag and the result fields of the jobs. Compression itself
    // runs without it.
    std::mutex m;
    // Wakes workers for a new chunk or for the end; cvDone goes the other way and wakes the
    // writing thread when a chunk is compressed.
    std::condition_variable cvWork;
    std::condition_variable cvDone;
    std::deque<std::shared_ptr<Job>> todo;     /* not yet taken by a worker */
    std::deque<std::shared_ptr<Job>> inflight; /* every chunk not yet stored, oldest first */
    std::vector<std::shared_ptr<Job>> spare;   /* stored jobs whose buffers are used again */
    std::vector<std::thread> threads;
    bool stop = false;

    // The threads start in the body, when all members exist; a worker begins by using the mutex,
    // the condition and the queue.
    explicit vn_chunk_pool(unsigned int nThreads)
    {
        for (unsigned int i = 0; i < nThreads; ++i) {
            threads.emplace_back([this] { Work(); });
        }
    }

    ~vn_chunk_pool()
    {
        {
            std::lock_guard<std::mutex> l(m);
            // Set under the lock, so a worker that has just tested the flag and is about to sleep
            // cannot miss the notification.
            stop = true;
        }
        cvWork.notify_all();
        // The joins must finish before the members are destroyed, as a worker may still be inside
        // its last chunk.
        for (std::thread &t : threads) {
            t.join();
        }
    }

    vn_chunk_pool(const vn_chunk_pool &) = delete;
    vn_chunk_pool &operator=(const vn_chunk_pool &) = delete;

    size_t Limit() const { return threads.size() * kInFlightPerThread; }

    void Work()
    {
        for (;;) {
            std::shared_ptr<Job> j;
            {
                std::unique_lock<std::mutex> l(m);
                cvWork.wait(l, [this] { return stop || !todo.empty(); });
                // Stopping wins over waiting work: chunks still queued are left uncompressed when
                // the pool is destroyed.
                if (stop) {
                    return;
                }
                // The worker now holds its own reference to the job. Discard recognises a chunk in
                // progress by that extra reference.
                j = std::move(todo.front());
                todo.pop_front();
            }
            j->out.resize(compressBound(VN_CHUNK_SIZE));
            // On entry this is the room available; compress replaces it with the length produced.
            uLongf nPacked = j->out.size();
            bool bOk = compress(j->out.data(), &nPacked, j->in.data(), j->bytes) == Z_OK;
            {
                // All results are set under one lock, so a thread that sees done also sees the
                // length and the outcome.
                std::lock_guard<std::mutex> l(m);
                j->packed = nPacked;
                j->ok = bOk;
                j->done = true;
            }
            cvDone.notify_all();
        }
    }

    /* Hands the chunk in *pvBuffer to the workers; *pvBuffer gets an empty buffer of the same size. */
    void Submit(std::vector<uint8_t> *pvBuffer, uint32_t nBytes)
    {
        std::shared_ptr<Job> j;
        {
            std::lock_guard<std::mutex> l(m);
            if (!spare.empty()) {
                j = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!j) {
            j = std::make_shared<Job>();
        }
        // Swapping hands the full buffer over without copying 64 KiB. The caller gets the job's
        // former buffer, and the resize gives it full size, which matters when the job is new and
        // its buffer empty.
        j->in.swap(*pvBuffer);
        pvBuffer->resize(j->in.size());
        j->bytes = nBytes;
        // A recycled job still carries the flags of its last use. A stale done would let
        // WaitOldest return it before it was compressed.
        j->ok = j->done = false;
        {
            std::lock_guard<std::mutex> l(m);
            // Both queues are filled under one lock, so a worker cannot finish a job that the
            // storing order does not know yet.
            inflight.push_back(j);
            todo.push_back(std::move(j));
        }
        cvWork.notify_one();
    }

    /* The oldest chunk, once compressed. */
    std::shared_ptr<Job> WaitOldest()
    {
        std::unique_lock<std::mutex> l(m);
        // There must be at least one chunk in flight, because front() of an empty queue is
        // undefined. If the second chunk is ready before the first, the wait goes on until the
        // first is done.
        cvDone.wait(l, [this] { return inflight.front()->done; });
        std::shared_ptr<Job> j = std::move(inflight.front());
        inflight.pop_front();
        return j;
    }

    void Recycle(std::shared_ptr<Job> j)
    {
        // The job keeps its two buffers, so a long dump does not allocate new ones for each chunk.
        std::lock_guard<std::mutex> l(m);
        spare.push_back(std::move(j));
    }

    /* Forgets every chunk not yet stored (after a failure): none of them reaches the file. */
    void Discard()
    {
        std::unique_lock<std::mutex> l(m);
        // Chunks that no worker has taken are dropped first, so they will not become done and the
        // wait must not count on them.
        todo.clear();
        cvDone.wait(l, [this] {
            for (const std::shared_ptr<Job> &j : inflight) {
                // Not done and referenced elsewhere means a worker is using it at this moment. A
                // job with just the queue's reference was never started and can go.
                if (!j->done && j.use_count() > 1) {
                    return false;
                }
            }
            return true;
        });
        inflight.clear();
    }

    // Counts chunks that are queued, being compressed, or compressed but not yet stored.
    size_t Pending()
    {
        std::lock_guard<std::mutex> l(m);
        return inflight.size();
    }
};

namespace {

unsigned int CompressThreads(const rpl_Session *session)
{
    // A number set in the session is taken as it is, even above the automatic limit of 4.
    if (session->compress_threads != 0) {
        return session->compress_threads;
    }
    cpu_set_t tSet;
    CPU_ZERO(&tSet);
    // Counts the processors this process may run on, which can be fewer than the machine has.
    // Sixteen give 4 threads; one, or a failed query, gives 1, and WriteChunk then compresses
    // inline.
    int nCpus = sched_getaffinity(0, sizeof tSet, &tSet) == 0 ? CPU_COUNT(&tSet) : 1;
    return static_cast<unsigned int>(std::clamp(nCpus, 1, 4));
}

/* Stores the oldest chunk the workers hold; on a failure every later one is dropped. */
bool StoreOldest(rpl_Session *session)
{
    vn_chunk_pool &p = *session->out.pool;
    std::shared_ptr<vn_chunk_pool::Job> j = p.WaitOldest();
    bool bOk = j->ok;
    if (!bOk) {
        fprintf(stderr, "Error while compressing the data\n");
    } else {
        bOk = StoreChunk(session, j->out.data(), static_cast<uint32_t>(j->packed));
    }
    p.Recycle(std::move(j));
    // Later chunks must not be stored after a failed one: they would take its place in the file
    // and in the chunk table.
    if (!bOk) {
        p.Discard();
    }
    return bOk;
}

/* Stores every chunk still with the workers, in order. */
bool DrainChunks(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    // Without a pool there is nothing to wait for, so raw, encrypted-only and single-threaded
    // output pass straight through.
    while (o.pool && o.pool->Pending() > 0) {
        if (!StoreOldest(session)) {
            return false;
        }
    }
    return true;
}

/* The buffered blocks as one chunk: stored now, or handed to the workers to be stored in turn. */
bool WriteChunk(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    // An empty buffer must not become a chunk, as a stored size of 0 is refused on reading. It
    // also makes repeated flushes harmless.
    if (o.blocks_buffered == 0) {
        return true;
    }
    const bool bPacked = session->compress || session->encrypt;
    // A packed file's chunks lie behind its headers. Without the start, the first chunk would be
    // written at offset 0, where the headers belong.
    if (bPacked && !o.started) {
        fprintf(stderr, "Dump file %s was not started\n", o.name.c_str());
        return false;
    }
    uint32_t nBytes = o.blocks_buffered * VN_BLOCK_SIZE;
    // The original size is counted when the chunk leaves the buffer, while the stored sizes follow
    // in StoreChunk. Both headers are kept up to date, but only those in use are written.
    o.comp.data_size += nBytes;
    o.encr.data_size += nBytes;
    // The pool is made at the first chunk to compress and stays in session->out for the files that
    // follow.
    if (session->compress && !o.pool) {
        unsigned int nThreads = CompressThreads(session);
        if (nThreads > 1) {
            o.pool = std::make_shared<vn_chunk_pool>(nThreads);
        }
    }
    if (session->compress && o.pool) {
        o.pool->Submit(&o.buffer, nBytes);
        // The blocks now belong to the job, and the buffer that came back is to be filled from its
        // start.
        o.blocks_buffered = 0;
        // Holds the stream back when compression falls behind. With 4 workers the limit is 8: the
        // eighth waiting chunk makes this call store the oldest, which leaves 7.
        return o.pool->Pending() < o.pool->Limit() || StoreOldest(session);
    }
    uint8_t *pData = o.buffer.data();
    uint32_t nStored = nBytes;
    if (session->compress) {
        // Compression needs a separate target, since data that does not compress can come out
        // larger than it went in.
        o.packed.resize(compressBound(VN_CHUNK_SIZE));
        uLongf nPacked = o.packed.size();
        if (compress(o.packed.data(), &nPacked, pData, nBytes) != Z_OK) {
            fprintf(stderr, "Error while compressing the data\n");
            return false;
        }
        pData = o.packed.data();
        nStored = static_cast<uint32_t>(nPacked);
    }
    o.blocks_buffered = 0;
    return StoreChunk(session, pData, nStored);
}

/*
 * Whether the file may have to end before the next block: the chunks still
 * with the workers are counted at their largest stored size and with a
 * table more than they can need.  When it may, they are stored first and
 * the exact sizes decide, as they would have without the workers.
 */
bool MayReachFileEnd(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    size_t nPending = o.pool ? o.pool->Pending() : 0;
    // With no chunks outstanding the sizes are already exact, and write_dump_block compares them
    // itself.
    if (nPending == 0) {
        return false;
    }
    const int64_t llTables = static_cast<int64_t>(nPending / VN_MAX_CHUNKS + 1);
    // Assumes that none of the waiting chunks gets smaller. The guess can only be too high, so it
    // may cause an early drain but does not let a file run past its end unnoticed.
    const int64_t llUpper =
        static_cast<int64_t>(o.dst_file_size) + static_cast<int64_t>(nPending * compressBound(VN_CHUNK_SIZE));
    return llUpper >= get_max_file_size(session) - llTables * static_cast<int64_t>(VN_CHUNK_TABLE_SIZE) ||
           o.tables.size() + static_cast<size_t>(llTables) >= session->max_chunk_tables;
}

bool SyncOutput(const vn_output_dump &o)
{
    if (vn_retry_eintr([&] { return fsync(o.fd); }) != 0) {
        fprintf(stderr, "Could not sync dump file %s: %s\n", o.name.c_str(), strerror(errno));
        return false;
    }
    std::string strDir = vn_directory_of(o.name);
    // The file's own sync does not cover its directory entry. Syncing the directory makes the new
    // name last through a crash as well.
    int iDir = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed open and a failed sync share one message, which is printed before close could
    // change errno.
    bool bOk = iDir >= 0 && vn_retry_eintr([&] { return fsync(iDir); }) == 0;
    if (!bOk) {
        fprintf(stderr, "Could not sync directory %s: %s\n", strDir.c_str(), strerror(errno));
    }
    if (iDir >= 0) {
        close(iDir);
    }
    return bOk;
}

/* Whether a directory entry is <base>.<n> as "%s.%d" writes it; n in *pn. */
bool IsDumpName(const char *pstrEntry, const std::string &strBase, long *pn)
{
    // The dot right behind the base keeps "dump2.0" from matching the base "dump".
    if (strncmp(pstrEntry, strBase.c_str(), strBase.size()) != 0 || pstrEntry[strBase.size()] != '.') {
        return false;
    }
    const char *pstrNumber = pstrEntry + strBase.size() + 1;
    size_t nDigits = strspn(pstrNumber, "0123456789");
    // Only the form that this code writes is accepted: "dump.7" matches with 7, "dump.07" does
    // not. Ten digits cover the largest int, and the test below removes values beyond it.
    if (nDigits == 0 || nDigits > 10 || pstrNumber[nDigits] != '\0' || (pstrNumber[0] == '0' && nDigits > 1)) {
        return false;
    }
    long n = strtol(pstrNumber, nullptr, 10);
    if (n > INT_MAX) {
        return false;
    }
    *pn = n;
    return true;
}

/* ---- reading ---- */

bool IsLastTableMark(uint8_t u)
{
    return u != 0;
}

uint32_t StoredBound(const vn_input_dump &in)
{
    // A chunk that does not compress is stored slightly larger than its data, so the compressed
    // form has a bound of its own.
    return in.compressed ? VN_MAX_COMPRESSED_CHUNK : VN_CHUNK_SIZE;
}

bool ReadTable(vn_input_dump &in, uint64_t llIndex, chunk_header_type *ptTable)
{
    uint8_t ab[VN_CHUNK_TABLE_SIZE];
    // Tables lie one behind the other after the last chunk: the one with index 2 starts 2 * 8232 =
    // 16464 bytes past tables_offset.
    return ReadExactly(in.fd, ab, sizeof ab, in.tables_offset + llIndex * VN_CHUNK_TABLE_SIZE) &&
           vn_get_chunk_table(ab, sizeof ab, ptTable);
}

/* One stored chunk size: never 0, never beyond the chunk bound, whole blocks when only encrypted. */
bool CheckStoredSize(const vn_input_dump &in, uint64_t llTable, uint32_t uChunk, uint32_t uSize)
{
    // The multiple is required without compression because encryption keeps the length, so whole
    // blocks must still be whole blocks on disk.
    if (uSize == 0 || uSize > StoredBound(in) || (!in.compressed && uSize % VN_BLOCK_SIZE != 0)) {
        return Damaged(in.name, "chunk %" PRIu32 " of table %" PRIu64 " has stored size %" PRIu32, uChunk, llTable,
                       uSize);
    }
    return true;
}

bool CheckTable(const vn_input_dump &in, uint64_t llIndex, const chunk_header_type &t)
{
    const bool bFinal = llIndex + 1 == in.table_count;
    if (t.version != VN_DUMP_VERSION) {
        return Damaged(in.name, "chunk table %" PRIu64 " has version %" PRIu32, llIndex, t.version);
    }
    if (t.chunk_size != VN_CHUNK_SIZE) {
        return Damaged(in.name, "chunk table %" PRIu64 " has chunk size %" PRIu32, llIndex, t.chunk_size);
    }
    // Must come before the loop below, which uses the count as the bound for indexing chunk_sizes.
    if (t.num_chunks > VN_MAX_CHUNKS) {
        return Damaged(in.name, "chunk table %" PRIu64 " counts %" PRIu32 " chunks", llIndex, t.num_chunks);
    }
    if (IsLastTableMark(t.last) && !bFinal) {
        return Damaged(in.name, "chunk table %" PRIu64 " is marked last but more tables follow", llIndex);
    }
    // The mark is what shows that the writer got as far as finishing its tables.
    if (bFinal && !IsLastTableMark(t.last)) {
        fprintf(stderr, "Error while reading the chunk header information\n");
        return false;
    }
    for (uint32_t i = 0; i < t.num_chunks; ++i) {
        if (!CheckStoredSize(in, llIndex, i, t.chunk_sizes[i])) {
            return false;
        }
    }
    return true;
}

/* The headers of a compressed or encrypted file, checked against each other and the file's size. */
bool ReadInputHeaders(vn_input_dump &in)
{
    in.headers_size = (in.compressed ? VN_COMP_HEADER_SIZE : 0) + (in.encrypted ? VN_ENCR_HEADER_SIZE : 0);
    // This test also protects the unsigned subtraction further down, which would wrap to a huge
    // number for a file shorter than its headers.
    if (in.file_size < in.headers_size) {
        return Damaged(in.name, "it is shorter than its headers");
    }
    uint64_t llData = 0;
    uint64_t llStored = 0;
    if (in.compressed) {
        uint8_t ab[VN_COMP_HEADER_SIZE];
        if (!ReadExactly(in.fd, ab, sizeof ab, 0) || !vn_get_comp_header(ab, sizeof ab, &in.comp)) {
            return false;
        }
        if (in.comp.version != VN_DUMP_VERSION) {
            return Damaged(in.name, "compression header version %" PRIu32, in.comp.version);
        }
        llData = in.comp.data_size;
        llStored = in.comp.compressed_size;
    }
    if (in.encrypted) {
        uint8_t ab[VN_ENCR_HEADER_SIZE];
        if (!ReadExactly(in.fd, ab, sizeof ab, in.compressed ? VN_COMP_HEADER_SIZE : 0) ||
            !vn_get_encr_header(ab, sizeof ab, &in.encr)) {
            return false;
        }
        const encr_header_type &e = in.encr;
        if (e.version != VN_DUMP_VERSION) {
            return Damaged(in.name, "encryption header version %" PRIu32, e.version);
        }
        if (e.salt_len != 8 && e.salt_len != 12 && e.salt_len != 16) {
            return Damaged(in.name, "salt length %u", e.salt_len);
        }
        // The length from the file is later used to compare the verifier, so it has to be the one
        // size the buffer holds.
        if (e.passwd_verifier_len != VN_VERIFIER_SIZE) {
            return Damaged(in.name, "password verifier length %u", e.passwd_verifier_len);
        }
        // Both headers describe the same chunks. Once they agree it does not matter which one the
        // later code takes its sizes from.
        if (in.compressed && (e.data_size != llData || e.encrypted_size != llStored)) {
            return Damaged(in.name, "its two headers give different sizes");
        }
        llData = e.data_size;
        llStored = e.encrypted_size;
    }
    if (llData % VN_BLOCK_SIZE != 0) {
        return Damaged(in.name, "data size %" PRIu64 " is not a multiple of %d", llData, VN_BLOCK_SIZE);
    }
    if (llStored > in.file_size - in.headers_size) {
        return Damaged(in.name, "stored size %" PRIu64 " runs past the end of the file", llStored);
    }
    // Everything behind the chunks must be tables. With both headers, 100000 stored bytes and a
    // file of 117008, the tables start at 100544 and the remaining 16464 bytes are 2 tables.
    in.tables_offset = in.headers_size + llStored;
    uint64_t llRest = in.file_size - in.tables_offset;
    // Even an empty dump has one table, because init_vorn_comp_encr starts with one.
    if (llRest == 0) {
        fprintf(stderr, "No chunk headers found\n");
        return false;
    }
    if (llRest % VN_CHUNK_TABLE_SIZE != 0) {
        return Damaged(in.name, "%" PRIu64 " bytes behind the chunks are not whole chunk tables", llRest);
    }
    in.table_count = llRest / VN_CHUNK_TABLE_SIZE;
    return true;
}

uint64_t InputDataSize(const vn_input_dump &in)
{
    return in.encrypted ? in.encr.data_size : in.comp.data_size;
}

/* Every table in turn: each checked, their sizes adding up to the stored size and fitting the data size. */
bool CheckAllTables(vn_input_dump &in)
{
    uint64_t llChunks = 0;
    uint64_t llSum = 0;
    chunk_header_type t;
    // One table is held at a time, so a file with very many of them needs no more memory than a
    // small one.
    for (uint64_t i = 0; i < in.table_count; ++i) {
        if (!ReadTable(in, i, &t) || !CheckTable(in, i, t)) {
            return false;
        }
        llChunks += t.num_chunks;
        for (uint32_t k = 0; k < t.num_chunks; ++k) {
            llSum += t.chunk_sizes[k];
        }
    }
    uint64_t llStored = in.tables_offset - in.headers_size;
    if (llSum != llStored) {
        return Damaged(in.name, "the chunk sizes add up to %" PRIu64 ", the header says %" PRIu64, llSum, llStored);
    }
    uint64_t llData = InputDataSize(in);
    // A compressed chunk holds between 1 and 16 blocks, so 3 chunks can stand for 12288 to 196608
    // bytes. Without compression the stored bytes are the data, and the two sums must be equal.
    bool bFits = in.compressed ? llData <= llChunks * VN_CHUNK_SIZE && llData >= llChunks * VN_BLOCK_SIZE
                               : llData == llSum;
    if (!bFits) {
        return Damaged(in.name, "data size %" PRIu64 " does not fit its %" PRIu64 " chunks", llData, llChunks);
    }
    return true;
}

/* Starts the cipher from the session password and the file's salt, checking the verifier. */
bool StartInputCipher(rpl_Session *session)
{
    vn_input_dump &in = session->in;
    unsigned char abVerifier[FCRYPT_PWD_VER_LENGTH];
    // The mode follows from the salt length, as ReadInputHeaders has limited it: 8, 12 or 16 bytes
    // give 1, 2 or 3.
    int iMode = in.encr.salt_len / 4 - 1;
    if (fcrypt_init(iMode, session->password, session->password_len, in.encr.salt_value, abVerifier, &in.cx) != 0) {
        fprintf(stderr, "Could not start the decryption of %s\n", in.name.c_str());
        return false;
    }
    // The verifier shows a wrong password right away, before the whole file is read for its tag.
    if (memcmp(abVerifier, in.encr.passwd_verifier, in.encr.passwd_verifier_len) != 0) {
        fprintf(stderr, "The password is incorrect\n");
        return false;
    }
    return true;
}

/* The tag of the whole file against all of its ciphertext, before any block is handed out. */
bool CheckWholeTag(rpl_Session *session)
{
    vn_input_dump &in = session->in;
    if (in.encr.digest_len != VN_DIGEST_SIZE) {
        ReportDigest();
        return false;
    }
    in.stored.resize(kRawRead);
    // Goes from the end of the headers to the start of the tables, so just the chunks are covered.
    // The last piece is shortened to stop exactly there.
    for (uint64_t llAt = in.headers_size; llAt < in.tables_offset;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kRawRead, in.tables_offset - llAt));
        if (!ReadExactly(in.fd, in.stored.data(), n, llAt)) {
            return false;
        }
        fcrypt_skip(in.stored.data(), static_cast<unsigned int>(n), &in.cx);
        llAt += n;
    }
    unsigned char abTag[FCRYPT_MAC_LENGTH];
    // Ending the context uses it up, so the caller has to start the cipher again before it can
    // decrypt.
    bool bOk = fcrypt_end(abTag, &in.cx) == FCRYPT_MAC_LENGTH &&
               CRYPTO_memcmp(abTag, in.encr.digest_value, VN_DIGEST_SIZE) == 0;
    if (!bOk) {
        ReportDigest();
    }
    return bOk;
}

/* Finds the kind of the open file and starts it. */
bool StartInputFile(rpl_Session *session)
{
    vn_input_dump &in = session->in;
    struct stat tInfo;
    // Most checks that follow rest on the file's size, which only a regular file has in a usable
    // way.
    if (fstat(in.fd, &tInfo) != 0 || !S_ISREG(tInfo.st_mode)) {
        fprintf(stderr, "Dump file %s is not a regular file\n", in.name.c_str());
        return false;
    }
    in.file_size = static_cast<uint64_t>(tInfo.st_size);
    in.started = false;
    in.at_end = false;
    in.compressed = false;
    in.encrypted = false;
    in.delivered = 0;
    in.plain_len = in.plain_pos = 0;
    in.chunk_len = 0;
    in.chunk_offset = 0;
    uint8_t ab[VN_IDENTIFIER_SIZE];
    ssize_t n = PReadFull(in.fd, ab, sizeof ab, 0);
    if (n < 0) {
        fprintf(stderr, "Bad read from Source: %s\n", strerror(errno));
        return false;
    }
    in.compressed = vn_is_comp_identifier(ab, static_cast<size_t>(n));
    if (in.compressed) {
        // In a file with both, the encryption identifier stands behind the compression header. The
        // probe reuses the same buffer, so the next test looks at the right bytes in either case.
        n = PReadFull(in.fd, ab, sizeof ab, VN_COMP_HEADER_SIZE);
        if (n < 0) {
            fprintf(stderr, "Bad read from Source: %s\n", strerror(errno));
            return false;
        }
    }
    in.encrypted = vn_is_encr_identifier(ab, static_cast<size_t>(n));
    if (!in.compressed && !in.encrypted) {
        // A raw dump has no header to compare with; whole blocks are the one thing that can be
        // checked.
        if (in.file_size % VN_BLOCK_SIZE != 0) {
            return Damaged(in.name, "its size %" PRIu64 " is not a multiple of %d", in.file_size, VN_BLOCK_SIZE);
        }
        in.started = true;
        return true;
    }
    return init_vorn_decomp_decr(session) != FALSE;
}

bool OpenInputName(rpl_Session *session, const std::string &strName, int *piErrno)
{
    vn_input_dump &in = session->in;
    // A name that was too long was never tried, so errno says nothing about it and the reason is
    // supplied here.
    if (strName.empty()) {
        *piErrno = ENAMETOOLONG;
        return false;
    }
    int iFd = vn_retry_eintr([&] { return open(strName.c_str(), O_RDONLY | O_CLOEXEC); });
    if (iFd < 0) {
        *piErrno = errno;
        return false;
    }
    in.fd = iFd;
    in.name = strName;
    return true;
}

/* Files <prefix>.<n> from nFirst upward until one is missing. -> the first missing n, or -1 on an open error. */
long CountFiles(const std::string &strPrefix, int nFirst)
{
    // Opens each file instead of asking whether it exists, so one that cannot be read is found
    // before the transfer starts. With .0, .1 and .2 present and a start at 1 the result is 3,
    // which is also the total for the prefix.
    for (long n = nFirst; n < INT_MAX; ++n) {
        std::string strName = vn_dump_file_name(strPrefix, static_cast<int>(n));
        int iFd = strName.empty() ? -1 : vn_retry_eintr([&] { return open(strName.c_str(), O_RDONLY | O_CLOEXEC); });
        if (iFd >= 0) {
            close(iFd);
            continue;
        }
        int iErr = strName.empty() ? ENAMETOOLONG : errno;
        if (iErr == ENOENT) {
            return n;
        }
        fprintf(stderr, "Can't open %s: %s\n", RawName(strPrefix, static_cast<int>(n)).c_str(), strerror(iErr));
        return -1;
    }
    return INT_MAX;
}

/* The next chunk of a compressed or encrypted file into `plain`. -> 1 with a chunk, 0 at the end, -1 on failure. */
int NextChunk(vn_input_dump &in)
{
    // A loop and not a single test, because a table may hold no chunks and the next one has to be
    // tried then.
    while (in.chunk_index >= in.table.num_chunks) {
        if (in.table_index + 1 >= in.table_count) {
            return 0;
        }
        ++in.table_index;
        in.chunk_index = 0;
        if (!ReadTable(in, in.table_index, &in.table) || !CheckTable(in, in.table_index, in.table)) {
            return -1;
        }
    }
    uint32_t uLen = in.table.chunk_sizes[in.chunk_index];
    if (!CheckStoredSize(in, in.table_index, in.chunk_index, uLen)) {
        return -1;
    }
    // The sizes added up when the file was opened. Testing again here keeps a file that has
    // changed since from having its tables read as data.
    if (in.chunk_offset + uLen > in.tables_offset) {
        Damaged(in.name, "chunk %" PRIu32 " of table %" PRIu64 " runs into the chunk tables", in.chunk_index,
                in.table_index);
        return -1;
    }
    in.plain.resize(VN_INFLATE_BUFFER);
    in.stored.resize(VN_MAX_COMPRESSED_CHUNK);
    // Decryption works in place, so an encrypted-only chunk is read straight into plain. A
    // compressed one goes through stored first.
    uint8_t *pRead = in.compressed ? in.stored.data() : in.plain.data();
    if (!ReadExactly(in.fd, pRead, uLen, in.chunk_offset)) {
        return -1;
    }
    if (in.encrypted) {
        // Decryption comes before decompression, the reverse of the order in which the chunk was
        // made.
        fcrypt_decrypt(pRead, uLen, &in.cx);
    }
    uLongf nPlain = uLen;
    if (in.compressed) {
        nPlain = VN_INFLATE_BUFFER;
        uLong nSource = uLen;
        // uncompress2 also tells how much input it used. Fewer bytes than the stored size mean
        // something stands behind the compressed data, and the chunk is refused.
        if (uncompress2(in.plain.data(), &nPlain, in.stored.data(), &nSource) != Z_OK || nSource != uLen) {
            fprintf(stderr, "Error while decompressing the data\n");
            return -1;
        }
    }
    // The output buffer may take more than a chunk is allowed to hold, so the real limit is
    // applied here.
    if (nPlain == 0 || nPlain > VN_CHUNK_SIZE || nPlain % VN_BLOCK_SIZE != 0) {
        Damaged(in.name, "chunk %" PRIu32 " of table %" PRIu64 " holds %lu bytes, not 1 to %d whole blocks",
                in.chunk_index, in.table_index, static_cast<unsigned long>(nPlain), VN_CHUNK_BLOCKS);
        return -1;
    }
    // The previous chunk is used up when this runs, so delivered is the exact total before this
    // chunk.
    if (in.delivered + nPlain > InputDataSize(in)) {
        Damaged(in.name, "its chunks hold more than its data size %" PRIu64, InputDataSize(in));
        return -1;
    }
    in.plain_len = static_cast<uint32_t>(nPlain);
    in.plain_pos = 0;
    // The position moves only after all checks passed. The chunk's stored length is kept too, so
    // that vn_input_place can step back to where the chunk began.
    in.chunk_offset += uLen;
    in.chunk_len = uLen;
    ++in.chunk_index;
    return 1;
}

/* The next 64 KiB of a raw file into `plain`. -> 1, 0 at the end, -1 on failure. */
int NextRawPiece(vn_input_dump &in)
{
    in.plain.resize(VN_INFLATE_BUFFER);
    ssize_t n = PReadFull(in.fd, in.plain.data(), kRawRead, in.chunk_offset);
    if (n < 0) {
        fprintf(stderr, "Bad read from Source: %s\n", strerror(errno));
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    // The size was a multiple when the file was opened; a partial block now means it has changed
    // since.
    if (n % VN_BLOCK_SIZE != 0) {
        Damaged(in.name, "it ends in a partial block");
        return -1;
    }
    in.plain_len = static_cast<uint32_t>(n);
    in.plain_pos = 0;
    // Holds the file position behind this piece. vn_input_place works back from it to the block
    // last handed out.
    in.chunk_offset += static_cast<uint64_t>(n);
    return 1;
}

/* Opens the next input file, asking with -P whether to abort, retry or finish. -> 1, 0 to finish, -1. */
int OpenNextInput(rpl_Session *session, const std::string &strName, const std::string &strShown)
{
    for (;;) {
        int iErr = 0;
        if (OpenInputName(session, strName, &iErr)) {
            return 1;
        }
        // Without -P there is nobody to ask, and the name had been found when the files were
        // counted.
        if (!session->pause) {
            fprintf(stderr, "Failed to open %s for reading\n", strShown.c_str());
            return -1;
        }
        int c = Ask(session, "Can't open " + strShown + ": " + strerror(iErr) + ".\n(A)bort, (R)etry, (F)inish : ");
        if (c < 0) {
            fprintf(stderr, "Error reading from stdin\n");
            session->quit_status = 2;
            return -1;
        }
        if (c == 'a' || c == 'A') {
            return -1;
        }
        // An answer other than abort or finish, an empty line included, goes round the loop and
        // tries the same name again.
        if (c == 'f' || c == 'F') {
            return 0;
        }
    }
}

// Both close functions call this to end the context. The tag it produces is not wanted and is
// wiped from the stack.
void ForgetCipher(fcrypt_ctx *cx)
{
    unsigned char abScratch[FCRYPT_MAC_LENGTH];
    fcrypt_end(abScratch, cx);
    OPENSSL_cleanse(abScratch, sizeof abScratch);
}

} // namespace

// Gives "dump.3" for the prefix "dump" and 3. Callers must test for the empty result, which stands
// for a name over the limit.
std::string vn_dump_file_name(const std::string &strPrefix, int n)
{
    std::string strName = RawName(strPrefix, n);
    return strName.size() <= RPL_MAX_DUMP_NAME ? strName : std::string();
}

/* ======================================================================== */
/* Writing                                                                  */
/* ======================================================================== */

BooleanT check_new_output_dump(rpl_Session *session)
{
    if (session->null_output) {
        return TRUE;
    }
    for (int i = 0; i < session->output_file_count; ++i) {
        const std::string &strPrefix = session->output_file[i];
        size_t nSlash = strPrefix.rfind('/');
        std::string strDir = vn_directory_of(strPrefix);
        std::string strBase = nSlash == std::string::npos ? strPrefix : strPrefix.substr(nSlash + 1);
        DIR *pDir = opendir(strDir.c_str());
        if (pDir == nullptr) {
            if (errno == ENOENT) {
                continue; /* creating the first file will say so */
            }
            fprintf(stderr, "Can't read directory %s: %s\n", strDir.c_str(), strerror(errno));
            return FALSE;
        }
        std::string strFound;
        while (struct dirent *pEntry = readdir(pDir)) {
            long n = 0;
            // Only numbers this run could use are in the way. With a maximum of 3 files an
            // existing dump.2 is a conflict and dump.3 is not; a maximum of 0 means no limit, so
            // each number counts.
            if (IsDumpName(pEntry->d_name, strBase, &n) &&
                (session->output_file_max[i] == 0 || n < static_cast<long>(session->output_file_max[i]))) {
                strFound = RawName(strPrefix, static_cast<int>(n));
                break;
            }
        }
        closedir(pDir);
        if (!strFound.empty()) {
            fprintf(stderr, "Dump file %s already exists; remove it or choose another prefix\n", strFound.c_str());
            return FALSE;
        }
    }
    return TRUE;
}

BooleanT open_output_dump(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    o.batch_index = 0;
    o.file_num = 0;
    o.tables.clear();
    if (session->null_output) {
        // No creation flag: if the null device is missing, a regular file must not appear in its
        // place.
        int iFd = open(RPL_NULL_OUTPUT, O_WRONLY | O_CLOEXEC);
        if (iFd < 0) {
            fprintf(stderr, "Error creating %s: %s\n", RPL_NULL_OUTPUT, strerror(errno));
            return FALSE;
        }
        AdoptOutput(&o, iFd, RPL_NULL_OUTPUT, true);
        return TRUE;
    }
    if (session->output_file_count < 1) {
        fprintf(stderr, "No output file prefix\n");
        return FALSE;
    }
    return CreateDumpFile(session, vn_dump_file_name(session->output_file[0], 0), RawName(session->output_file[0], 0))
               ? TRUE
               : FALSE;
}

BooleanT init_vorn_comp_encr(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    if (o.fd < 0) {
        fprintf(stderr, "No dump file is open\n");
        return FALSE;
    }
    o.comp = comp_header_type();
    o.encr = encr_header_type();
    // Starts with one empty table, so a file closed without chunks still has the table its reader
    // insists on.
    o.tables.assign(1, chunk_header_type());
    o.buffer.resize(static_cast<size_t>(VN_CHUNK_BLOCKS) * VN_BLOCK_SIZE);
    o.blocks_buffered = 0;
    if (session->encrypt) {
        int iMode = ModeOfKeySize(session->key_size);
        o.encr.salt_len = static_cast<uint8_t>(FCRYPT_SALT_LENGTH(iMode));
        // Each file gets its own salt and with it its own keys and tag. It can therefore be
        // checked and decrypted without the other files.
        if (!fcrypt_random_salt(o.encr.salt_value, o.encr.salt_len)) {
            fprintf(stderr, "Could not draw a salt: %s\n", strerror(errno));
            return FALSE;
        }
        int iResult = fcrypt_init(iMode, session->password, session->password_len, o.encr.salt_value,
                                  o.encr.passwd_verifier, &o.cx);
        if (iResult != 0) {
            fprintf(stderr, "Could not start the encryption of %s (%d)\n", o.name.c_str(), iResult);
            return FALSE;
        }
        o.encr.passwd_verifier_len = VN_VERIFIER_SIZE;
    }
    if (!WriteOutputHeaders(session)) {
        return FALSE;
    }
    // Chunks begin behind the headers just written. For a raw dump no header was written and the
    // offset stays 0.
    o.dst_file_size = OutputHeadersSize(session);
    o.started = true;
    return TRUE;
}

BooleanT write_dump_block2(rpl_Session *session, BooleanT bFlush)
{
    vn_output_dump &o = session->out;
    if (o.fd < 0) {
        fprintf(stderr, "No dump file is open\n");
        return FALSE;
    }
    // A flush takes no block from in_buf. It closes the current chunk early, even with a single
    // block in it, and returns once every chunk is in the file.
    if (bFlush) {
        return WriteChunk(session) && DrainChunks(session) ? TRUE : FALSE;
    }
    // A raw dump need not have gone through init_vorn_comp_encr, so the buffer is sized here as
    // well. When it has its size already this does nothing.
    o.buffer.resize(static_cast<size_t>(VN_CHUNK_BLOCKS) * VN_BLOCK_SIZE);
    memcpy(o.buffer.data() + static_cast<size_t>(o.blocks_buffered) * VN_BLOCK_SIZE, session->in_buf, VN_BLOCK_SIZE);
    if (++o.blocks_buffered == VN_CHUNK_BLOCKS) {
        return WriteChunk(session) ? TRUE : FALSE;
    }
    return TRUE;
}

int64_t get_max_file_size(rpl_Session *session)
{
    // The slack leaves room for the chunk that is still to come, and the tables are subtracted
    // because they are appended at the end. With both options, one table and a largest file of
    // 100000000, the limit is 99925688.
    int64_t llMax = session->largest_file - (session->compress ? kCompressedSlack : kPlainSlack);
    if (session->encrypt) {
        llMax -= VN_ENCR_HEADER_SIZE;
    }
    if (session->compress || session->encrypt) {
        llMax -= static_cast<int64_t>(VN_CHUNK_TABLE_SIZE) * static_cast<int64_t>(session->out.tables.size());
    }
    return llMax;
}

BooleanT get_next_output_file(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    int iBatch = o.batch_index;
    long lNext = static_cast<long>(o.file_num) + 1;
    // With a maximum of 2, file 1 is followed by file 0 of the next prefix. A maximum of 0 keeps
    // counting in the same prefix.
    if (session->output_file_max[iBatch] != 0 && lNext >= static_cast<long>(session->output_file_max[iBatch])) {
        ++iBatch;
        lNext = 0;
    }
    // The number is computed as a long, so stepping past the largest int is seen here and does not
    // overflow.
    if (iBatch >= session->output_file_count || lNext > INT_MAX) {
        fprintf(stderr, "Could not allocate next filename,\nincrease your <max_files> or add new paths\n");
        return FALSE;
    }
    // The position is changed only when there is a next file; on failure it still names the last
    // one written.
    o.batch_index = iBatch;
    o.file_num = static_cast<int>(lNext);
    return TRUE;
}

BooleanT write_dump_block(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    /* A file whose tables are all full ends: its checkpoint has room for no more of them. */
    if (o.fd >= 0 && !o.to_null && MayReachFileEnd(session) && !DrainChunks(session)) {
        return FALSE;
    }
    // The last table must be full and not just present, so the final slot is used completely
    // before the file ends.
    const bool bTablesFull = (session->compress || session->encrypt) && o.tables.size() >= session->max_chunk_tables &&
                             !o.tables.empty() && o.tables.back().num_chunks == VN_MAX_CHUNKS;
    // The test comes before the block is buffered, so that block is the first of the new file.
    // Closing flushes what was buffered before, and no chunk is split between two files.
    if (o.fd >= 0 && !o.to_null &&
        (static_cast<int64_t>(o.dst_file_size) >= get_max_file_size(session) || bTablesFull)) {
        std::string strFinished = o.name;
        if (!close_output_file(session)) {
            return FALSE;
        }
        if (session->pause) {
            int c = Ask(session, Format("Finished writing %s. Hit enter to continue, q to quit: ", strFinished));
            if (c == 'q' || c == 'Q') {
                // Status 0 marks the FALSE as an end the user asked for.
                session->quit_status = 0;
                return FALSE;
            }
            if (c < 0) {
                fprintf(stderr, "Error reading from stdin\n");
                return FALSE;
            }
        }
        if (!get_next_output_file(session)) {
            return FALSE;
        }
        const std::string &strPrefix = session->output_file[o.batch_index];
        std::string strShown = RawName(strPrefix, o.file_num);
        if (session->announce) {
            printf("Opening %s for writing..\n", strShown.c_str());
            fflush(stdout);
        }
        if (!CreateDumpFile(session, vn_dump_file_name(strPrefix, o.file_num), strShown)) {
            return FALSE;
        }
        // Headers, tables, salt and cipher start over for each packed file.
        if ((session->compress || session->encrypt) && !init_vorn_comp_encr(session)) {
            return FALSE;
        }
    }
    return write_dump_block2(session, FALSE);
}

BooleanT close_output_file(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    if (o.fd < 0) {
        return TRUE;
    }
    // Remaining blocks must be stored first, because the tag, the sizes and the tables below all
    // depend on them.
    bool bOk = WriteChunk(session) && DrainChunks(session);
    const bool bPacked = (session->compress || session->encrypt) && o.started;
    if (bOk && bPacked && session->encrypt) {
        // The tag goes into the header in memory. That is why the headers are written again only
        // after this step.
        bOk = fcrypt_end(o.encr.digest_value, &o.cx) == FCRYPT_MAC_LENGTH;
        if (!bOk) {
            fprintf(stderr, "Could not compute the digest of %s\n", o.name.c_str());
        }
        o.encr.digest_len = VN_DIGEST_SIZE;
    }
    if (bOk && bPacked) {
        bOk = WriteOutputHeaders(session);
    }
    if (bOk && bPacked) {
        std::vector<uint8_t> vTables(o.tables.size() * VN_CHUNK_TABLE_SIZE);
        for (size_t i = 0; i < o.tables.size(); ++i) {
            vn_put_chunk_table(&o.tables[i], vTables.data() + i * VN_CHUNK_TABLE_SIZE);
        }
        // The tables follow the last chunk directly. The stored size does not include them, and
        // this is where the reading side looks for them.
        bOk = PWriteAll(o.fd, vTables.data(), vTables.size(), o.dst_file_size) == 0;
        if (!bOk) {
            fprintf(stderr, "Failed to write chunk headers\n");
        }
    }
    if (bOk && !o.to_null) {
        bOk = SyncOutput(o);
    }
    // Some file systems report a failed write only at close, so the result counts unless an
    // earlier error was already reported.
    if (close(o.fd) != 0 && bOk) {
        fprintf(stderr, "Bad write in dump file: %s\n", strerror(errno));
        bOk = false;
    }
    // Reset after failures as well: the descriptor is gone either way, and a second call must find
    // nothing left to do.
    o.fd = -1;
    o.started = false;
    o.blocks_buffered = 0;
    o.tables.clear();
    ForgetCipher(&o.cx);
    return bOk ? TRUE : FALSE;
}

/* ======================================================================== */
/* Reading                                                                  */
/* ======================================================================== */

BooleanT open_input_dump(rpl_Session *session)
{
    vn_input_dump &in = session->in;
    if (in.batch_index < 0 || in.batch_index >= session->input_file_count || in.file_num < 0) {
        fprintf(stderr, "No input file prefix\n");
        return FALSE;
    }
    const std::string &strPrefix = session->input_file[in.batch_index];
    int iErr = 0;
    if (!OpenInputName(session, vn_dump_file_name(strPrefix, in.file_num), &iErr)) {
        fprintf(stderr, "Can't open %s: %s\n", RawName(strPrefix, in.file_num).c_str(), strerror(iErr));
        return FALSE;
    }
    for (int i = 0; i < session->input_file_count; ++i) {
        // File file_num of the current prefix is already open, so counting goes on behind it. The
        // other prefixes are counted from 0.
        long lCount = CountFiles(session->input_file[i], i == in.batch_index ? in.file_num + 1 : 0);
        if (lCount < 0) {
            return FALSE;
        }
        // With -P the user may supply files while the run goes on, so the present counts are not
        // kept as limits.
        if (!session->pause) {
            session->input_file_max[i] = static_cast<uint32_t>(lCount);
            printf("vorn_writer: Will read %u files from prefix %s\n", static_cast<unsigned>(lCount),
                   session->input_file[i].c_str());
        }
    }
    fflush(stdout);
    return StartInputFile(session) ? TRUE : FALSE;
}

BooleanT is_compressed(rpl_Session *session)
{
    return session->in.compressed ? TRUE : FALSE;
}

BooleanT is_encrypted(rpl_Session *session)
{
    return session->in.encrypted ? TRUE : FALSE;
}

BooleanT init_vorn_decomp_decr(rpl_Session *session)
{
    vn_input_dump &in = session->in;
    in.started = false;
    if (!in.compressed && !in.encrypted) {
        in.started = in.fd >= 0; /* a raw file has nothing to check here */
        return in.started ? TRUE : FALSE;
    }
    if (!ReadInputHeaders(in)) {
        return FALSE;
    }
    // The password is tested here, before the tables and the much longer reading for the tag.
    if (in.encrypted && !StartInputCipher(session)) {
        return FALSE;
    }
    if (!CheckAllTables(in)) {
        return FALSE;
    }
    // The tag check leaves the cipher at the end of the file. The second start puts it back to the
    // first byte for the actual decryption.
    if (in.encrypted && (!CheckWholeTag(session) || !StartInputCipher(session))) {
        return FALSE;
    }
    in.table_index = 0;
    in.chunk_index = 0;
    in.chunk_offset = in.headers_size;
    in.delivered = 0;
    in.plain_len = in.plain_pos = 0;
    // Checking went through all tables with a local copy. The first one is loaded again as the
    // working table, and NextChunk fetches the others when needed.
    if (!ReadTable(in, 0, &in.table) || !CheckTable(in, 0, in.table)) {
        return FALSE;
    }
    in.started = true;
    return TRUE;
}

BooleanT read_dump_block2(rpl_Session *session, int *error)
{
    vn_input_dump &in = session->in;
    *error = 0;
    if (in.fd < 0 || !in.started) {
        fprintf(stderr, "No dump file is open\n");
        *error = 1;
        return FALSE;
    }
    if (in.plain_pos >= in.plain_len) {
        // FALSE with an error of 0 means the end of this file, and repeated calls keep giving that
        // answer without reading again.
        if (in.at_end) {
            return FALSE;
        }
        int iGot = in.compressed || in.encrypted ? NextChunk(in) : NextRawPiece(in);
        if (iGot < 0) {
            *error = 1;
            return FALSE;
        }
        if (iGot == 0) {
            // Too much data is caught chunk by chunk. Too little can be seen only here, once the
            // last chunk is used up.
            if ((in.compressed || in.encrypted) && in.delivered != InputDataSize(in)) {
                Damaged(in.name, "data size %" PRIu64 ", its chunks hold %" PRIu64, InputDataSize(in), in.delivered);
                *error = 1;
                return FALSE;
            }
            // Set only after the totals agreed. close_input_file takes it as the sign that all
            // ciphertext went through the cipher.
            in.at_end = true;
            return FALSE;
        }
    }
    memcpy(session->in_buf, in.plain.data() + in.plain_pos, VN_BLOCK_SIZE);
    in.plain_pos += VN_BLOCK_SIZE;
    in.delivered += VN_BLOCK_SIZE;
    return TRUE;
}

BooleanT close_input_file(rpl_Session *session)
{
    vn_input_dump &in = session->in;
    if (in.fd < 0) {
        return TRUE;
    }
    bool bOk = true;
    // Compares the tag again over the bytes as they were really decrypted, which would show a
    // change made after the first check. A file left in the middle has no complete tag and is
    // closed without this.
    if (in.started && in.encrypted && in.at_end) {
        unsigned char abTag[FCRYPT_MAC_LENGTH];
        bOk = fcrypt_end(abTag, &in.cx) == FCRYPT_MAC_LENGTH &&
              CRYPTO_memcmp(abTag, in.encr.digest_value, VN_DIGEST_SIZE) == 0;
        if (!bOk) {
            ReportDigest();
        }
    }
    ForgetCipher(&in.cx);
    close(in.fd);
    in.fd = -1;
    in.started = false;
    in.at_end = false;
    in.plain_len = in.plain_pos = 0;
    return bOk ? TRUE : FALSE;
}

BooleanT get_next_input_file(rpl_Session *session)
{
    vn_input_dump &in = session->in;
    int iBatch = in.batch_index;
    long lNext = static_cast<long>(in.file_num) + 1;
    if (!session->pause) {
        // A loop, so prefixes without files are passed over. With counts 2, 0 and 1, file 1 of the
        // first prefix is followed by file 0 of the third.
        while (iBatch < session->input_file_count && lNext >= static_cast<long>(session->input_file_max[iBatch])) {
            ++iBatch;
            lNext = 0;
        }
    }
    // With -P the number simply goes up within the same prefix, and the user ends the input by
    // answering finish when a file cannot be opened.
    if (iBatch >= session->input_file_count || lNext > INT_MAX) {
        return FALSE;
    }
    in.batch_index = iBatch;
    in.file_num = static_cast<int>(lNext);
    return TRUE;
}

BooleanT read_dump_block(rpl_Session *session, int *error)
{
    vn_input_dump &in = session->in;
    // Loops because a newly opened file may hold no blocks; the next one is then tried within the
    // same call.
    for (;;) {
        if (read_dump_block2(session, error)) {
            return TRUE;
        }
        if (*error != 0) {
            return FALSE;
        }
        // The file's tag is compared once more in here, so a failed close has to be an error and
        // not an end of input.
        if (!close_input_file(session)) {
            *error = 1;
            return FALSE;
        }
        if (!get_next_input_file(session)) {
            if (session->announce) {
                printf("No more input files\n");
                fflush(stdout);
            }
            return FALSE;
        }
        const std::string &strPrefix = session->input_file[in.batch_index];
        std::string strShown = RawName(strPrefix, in.file_num);
        if (session->pause) {
            int c = Ask(session, Format("About to read %s. Hit enter to continue, q to quit:", strShown));
            if (c == 'q' || c == 'Q' || c < 0) {
                if (c < 0) {
                    fprintf(stderr, "Error reading from stdin\n");
                }
                // Quitting counts as an error to the caller in both cases; the status tells the
                // user's choice, 0, from a lost input, 2.
                session->quit_status = c < 0 ? 2 : 0;
                *error = 1;
                return FALSE;
            }
        }
        int iOpen = OpenNextInput(session, vn_dump_file_name(strPrefix, in.file_num), strShown);
        // Finish gives FALSE without an error, exactly like running out of files.
        if (iOpen <= 0) {
            *error = iOpen < 0 ? 1 : 0;
            return FALSE;
        }
        if (session->announce) {
            printf("Opening %s for reading..\n", strShown.c_str());
            fflush(stdout);
        }
        if (!StartInputFile(session)) {
            *error = 1;
            return FALSE;
        }
    }
}

/* ======================================================================== */
/* Restart                                                                  */
/* ======================================================================== */

namespace {

/* Removes <prefix>.<n> upward from nFirst while they exist. */
bool RemoveFilesFrom(const std::string &strPrefix, int nFirst)
{
    // Files are numbered without gaps, so the first missing number ends the removal. A name too
    // long to create cannot exist and ends it too.
    for (int n = nFirst; n < INT_MAX; ++n) {
        std::string strName = vn_dump_file_name(strPrefix, n);
        if (strName.empty() || unlink(strName.c_str()) != 0) {
            if (strName.empty() || errno == ENOENT) {
                return true;
            }
            fprintf(stderr, "Could not remove %s: %s\n", strName.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

} // namespace

BooleanT vn_resume_output(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    const checkpoint &c = session->resume;
    if (static_cast<int>(c.batch_index) >= session->output_file_count || c.file_num > INT_MAX) {
        fprintf(stderr, "checkpoint file is corrupted\n");
        return FALSE;
    }
    const std::string &strPrefix = session->output_file[c.batch_index];
    const std::string strName = vn_dump_file_name(strPrefix, static_cast<int>(c.file_num));
    int iFd = strName.empty() ? -1
                              : vn_retry_eintr([&] { return open(strName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); });
    if (iFd < 0) {
        fprintf(stderr, "Can't open %s: %s\n", RawName(strPrefix, static_cast<int>(c.file_num)).c_str(),
                strerror(strName.empty() ? ENAMETOOLONG : errno));
        return FALSE;
    }
    // The session owns the descriptor from here on, even if a later test fails. started stays
    // false until the end, so closing after such a failure writes no headers or tables over the
    // old dump.
    AdoptOutput(&o, iFd, strName, false);
    o.batch_index = static_cast<int>(c.batch_index);
    o.file_num = static_cast<int>(c.file_num);
    struct stat tInfo;
    const uint32_t nHeaders = OutputHeadersSize(session);
    // The file may be longer than the offset, since the interrupted run went on after its
    // checkpoint, but it must not be shorter. An offset inside the headers cannot be a chunk
    // boundary.
    if (fstat(iFd, &tInfo) != 0 || !S_ISREG(tInfo.st_mode) || static_cast<uint64_t>(tInfo.st_size) < c.offset ||
        c.offset < nHeaders) {
        fprintf(stderr, "Dump file %s does not fit its checkpoint\n", strName.c_str());
        return FALSE;
    }
    o.comp = c.comp_header;
    o.encr = c.encr_header;
    // The tag belongs to a finished file; close_output_file computes it anew over everything.
    o.encr.digest_len = 0;
    memset(o.encr.digest_value, 0, sizeof o.encr.digest_value);
    o.tables = session->resume_tables;
    if (o.tables.empty()) {
        o.tables.emplace_back();
    }
    for (chunk_header_type &t : o.tables) {
        t.last = 0;
    }
    // The tables were saved without a mark. The current last one gets it back, and StoreChunk
    // moves it on when another table is needed.
    o.tables.back().last = 1;
    o.buffer.resize(static_cast<size_t>(VN_CHUNK_BLOCKS) * VN_BLOCK_SIZE);
    o.blocks_buffered = 0;
    if (session->encrypt) {
        unsigned char abVerifier[FCRYPT_PWD_VER_LENGTH];
        int iMode = o.encr.salt_len / 4 - 1;
        if (fcrypt_init(iMode, session->password, session->password_len, o.encr.salt_value, abVerifier, &o.cx) != 0 ||
            memcmp(abVerifier, o.encr.passwd_verifier, VN_VERIFIER_SIZE) != 0) {
            fprintf(stderr, "The password is incorrect after checkpoint restart\n");
            return FALSE;
        }
        std::vector<uint8_t> v(kRawRead);
        // The checkpoint holds no authentication state, so the kept ciphertext is read again from
        // disk and run through the fresh context. That brings it to where it stood at the offset.
        for (uint64_t llAt = nHeaders; llAt < c.offset;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kRawRead, c.offset - llAt));
            if (!ReadExactly(iFd, v.data(), n, llAt)) {
                return FALSE;
            }
            fcrypt_skip(v.data(), static_cast<unsigned int>(n), &o.cx);
            llAt += n;
        }
    }
    /* The source accepted; from here on the interrupted run's later bytes and files go. */
    if (vn_retry_eintr([&] { return ftruncate(iFd, static_cast<off_t>(c.offset)); }) != 0) {
        fprintf(stderr, "unable to seek in %s: %s\n", strName.c_str(), strerror(errno));
        return FALSE;
    }
    if (!RemoveFilesFrom(strPrefix, o.file_num + 1)) {
        return FALSE;
    }
    // Prefixes after the current one hold only files made later than the checkpoint, so they are
    // cleared from number 0.
    for (int i = o.batch_index + 1; i < session->output_file_count; ++i) {
        if (!RemoveFilesFrom(session->output_file[i], 0)) {
            return FALSE;
        }
    }
    // The next chunk is written exactly at the cut.
    o.dst_file_size = c.offset;
    o.started = session->compress || session->encrypt;
    return TRUE;
}

BooleanT vn_sync_output(rpl_Session *session)
{
    vn_output_dump &o = session->out;
    // Ends the current chunk even if it is only partly full, which makes the stored size a chunk
    // boundary that a restart can use.
    if (!write_dump_block2(session, TRUE)) {
        return FALSE;
    }
    if (!o.to_null && vn_retry_eintr([&] { return fsync(o.fd); }) != 0) {
        fprintf(stderr, "Could not sync dump file %s: %s\n", o.name.c_str(), strerror(errno));
        return FALSE;
    }
    return TRUE;
}

BooleanT vn_resume_input(rpl_Session *session, int batch_index, int file_num, uint64_t offset)
{
    vn_input_dump &in = session->in;
    close_input_file(session);
    if (batch_index < 0 || batch_index >= session->input_file_count || file_num < 0) {
        fprintf(stderr, "checkpoint file is corrupted\n");
        return FALSE;
    }
    in.batch_index = batch_index;
    in.file_num = file_num;
    const std::string &strPrefix = session->input_file[batch_index];
    int iErr = 0;
    if (!OpenInputName(session, vn_dump_file_name(strPrefix, file_num), &iErr)) {
        fprintf(stderr, "Can't open %s: %s\n", RawName(strPrefix, file_num).c_str(), strerror(iErr));
        return FALSE;
    }
    // The file goes through the complete set of opening checks again before the position is moved.
    if (!StartInputFile(session)) {
        return FALSE;
    }
    if (!in.compressed && !in.encrypted) {
        // In a raw dump any block boundary is a valid place, so the position can be set without
        // reading what lies before it.
        if (offset % VN_BLOCK_SIZE != 0 || offset > in.file_size) {
            Damaged(in.name, "it does not fit the checkpoint's offset %" PRIu64, offset);
            return FALSE;
        }
        in.chunk_offset = offset;
        return TRUE;
    }
    /* The chunks before the place are read again: the cipher and the counts come out as they stood. */
    while (in.chunk_offset < offset) {
        if (NextChunk(in) <= 0) {
            Damaged(in.name, "it ends before the checkpoint's offset %" PRIu64, offset);
            return FALSE;
        }
        // read_dump_block2 normally counts delivered blocks. These are passed over and not handed
        // out, so the count and the position in the chunk are set here instead.
        in.delivered += in.plain_len;
        in.plain_pos = in.plain_len;
    }
    // The loop stops at the first boundary at or behind the offset; anything but an exact hit
    // means the offset falls inside a chunk.
    if (in.chunk_offset != offset) {
        Damaged(in.name, "the checkpoint's offset %" PRIu64 " is not a chunk boundary", offset);
        return FALSE;
    }
    return TRUE;
}

bool vn_input_place(const rpl_Session *session, bool bAfter, uint64_t *pullOffset, uint32_t *pulTable,
                    uint32_t *pulChunk)
{
    const vn_input_dump &in = session->in;
    // Works back from the end of the piece in memory. If a 65536-byte piece ends at 131072 and
    // 8192 bytes were handed out, the place after the last block is 73728 and the place before it
    // is 69632.
    if (!in.compressed && !in.encrypted) {
        *pullOffset = in.chunk_offset - in.plain_len + in.plain_pos - (bAfter ? 0 : VN_BLOCK_SIZE);
        *pulTable = 0;
        *pulChunk = 0;
        return true;
    }
    *pulTable = static_cast<uint32_t>(in.table_index);
    // Just after the header is a usable place only if that header was the last block of its chunk,
    // which the return value tests.
    if (bAfter) {
        *pullOffset = in.chunk_offset;
        *pulChunk = in.chunk_index;
        return in.plain_pos == in.plain_len;
    }
    *pullOffset = in.chunk_offset - in.chunk_len;
    *pulChunk = in.chunk_index - 1;
    // Just before the header is usable only if the header was the first block of its chunk.
    // NextChunk has already moved the index on, hence the step back by one. The outputs mean
    // nothing when the result is false.
    return in.plain_pos == VN_BLOCK_SIZE && in.chunk_index > 0;
}

bool vn_first_input_encrypted(const rpl_Session *session, bool *pbEncrypted)
{
    *pbEncrypted = false;
    if (session->input_file_count < 1) {
        fprintf(stderr, "No input file prefix\n");
        return false;
    }
    const std::string strName = vn_dump_file_name(session->input_file[0], 0);
    int iFd = strName.empty() ? -1 : vn_retry_eintr([&] { return open(strName.c_str(), O_RDONLY | O_CLOEXEC); });
    if (iFd < 0) {
        fprintf(stderr, "Can't open %s: %s\n", RawName(session->input_file[0], 0).c_str(),
                strerror(strName.empty() ? ENAMETOOLONG : errno));
        return false;
    }
    // One read covers both spots where an encryption identifier can stand: at the start, or behind
    // the compression header.
    uint8_t ab[VN_COMP_HEADER_SIZE + VN_IDENTIFIER_SIZE] = {};
    ssize_t n = PReadFull(iFd, ab, sizeof ab, 0);
    close(iFd);
    if (n < 0) {
        fprintf(stderr, "Bad read from Source: %s\n", strerror(errno));
        return false;
    }
    const size_t nRead = static_cast<size_t>(n);
    // Only identifiers are looked at, without a password or further checks. A file too short to
    // hold one counts as not encrypted.
    const bool bCompressed = vn_is_comp_identifier(ab, nRead);
    *pbEncrypted = bCompressed ? nRead > VN_COMP_HEADER_SIZE &&
                                     vn_is_encr_identifier(ab + VN_COMP_HEADER_SIZE, nRead - VN_COMP_HEADER_SIZE)
                               : vn_is_encr_identifier(ab, nRead);
    return true;
}
