/*
 * wexsend_bench.cpp - bytes through the transfer server's session engine:
 * WexOutputData sending full chunks (513 blocks of 4096 bytes) from the
 * session buffer over loopback TCP, against "socat -u" sending the same
 * number of bytes from a file in the page cache, both into the same
 * discarding sink, measured in the same run.
 *
 * The engine runs in this process exactly as in wexserver: its raw socket
 * handler inside the framework's message wait, the socket's send buffer
 * raised as the backup does (4,202,496 bytes).  The sink is a thread that
 * accepts one connection at a time and reads it with 1 MiB reads until the
 * sender closes.  A time runs from the first send (or socat's start) to
 * the sink's end of stream.  The runs alternate; the best of each is kept.
 * socat's default 8 KiB block is its form named by the goal; a second
 * socat row with blocks of a whole chunk (-b 2101248) shows the cost of
 * the copy path alone.
 *
 * Usage: wexsend_bench [GiB] [rounds]   (default 4 and 3)
 */
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "msgapi.h"
#include "trace.h"
#include "wexbench.h"
#include "wexserver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kChunkBlocks = static_cast<long>(WEX_MAX_CHUNK_BLOCKS);
constexpr uint64_t kChunkBytes = static_cast<uint64_t>(kChunkBlocks) * WEX_BLOCK_SIZE;

/* The sink: accepts, reads to the end, notes when the last byte came. */
class Sink {
public:
    Sink()
    {
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t tLen = sizeof t;
        if (bind(m_iListen, reinterpret_cast<sockaddr *>(&t), sizeof t) != 0 || listen(m_iListen, 4) != 0 ||
            getsockname(m_iListen, reinterpret_cast<sockaddr *>(&t), &tLen) != 0) {
            perror("sink");
            exit(1);
        }
        m_iPort = ntohs(t.sin_port);
    }
    int Port() const { return m_iPort; }
    /* Serves one connection in a thread; Wait() gives its bytes and the end time. */
    void Expect()
    {
        m_tThread = std::thread([this] {
            int iFd = accept(m_iListen, nullptr, nullptr);
            std::vector<char> ac(1 << 20);
            uint64_t ull = 0;
            ssize_t n;
            while ((n = read(iFd, ac.data(), ac.size())) > 0) {
                ull += static_cast<uint64_t>(n);
            }
            m_tEnd = Clock::now();
            m_ullBytes = ull;
            close(iFd);
        });
    }
    uint64_t Wait(Clock::time_point *ptEnd)
    {
        m_tThread.join();
        *ptEnd = m_tEnd;
        return m_ullBytes;
    }

private:
    int m_iListen = -1;
    int m_iPort = 0;
    std::thread m_tThread;
    Clock::time_point m_tEnd;
    uint64_t m_ullBytes = 0;
};

int ConnectTo(int iPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(static_cast<uint16_t>(iPort));
    if (connect(iFd, reinterpret_cast<sockaddr *>(&t), sizeof t) != 0) {
        perror("connect");
        exit(1);
    }
    return iFd;
}

double EngineRun(Sink &tSink, WexContextO oContext, long lChunks)
{
    tSink.Expect();
    int iFd = ConnectTo(tSink.Port());
    long lSize = 0;
    NetGetSendBufferSize(&lSize, iFd);
    for (long lWanted = 4202496; lSize < lWanted && !NetSetSendBufferSize(iFd, lWanted); lWanted /= 2) {
    }
    oContext->tSocket = iFd;
    oContext->lState = eWexStatePutChunk;
    MsgHandlerAdd(WexServerHandler, oContext);
    Clock::time_point tStart = Clock::now();
    for (long l = 0; l < lChunks; ++l) {
        if (!WexOutputData(oContext, kChunkBlocks)) {
            fprintf(stderr, "WexOutputData failed at chunk %ld\n", l);
            exit(1);
        }
    }
    WexServerCleanup(oContext, 0); /* closes the connection: the sink sees the end */
    Clock::time_point tEnd;
    uint64_t ull = tSink.Wait(&tEnd);
    if (ull != static_cast<uint64_t>(lChunks) * kChunkBytes) {
        fprintf(stderr, "the sink got %llu bytes from the engine\n", static_cast<unsigned long long>(ull));
        exit(1);
    }
    return std::chrono::duration<double>(tEnd - tStart).count();
}

double SocatRun(Sink &tSink, const std::string &strFile, uint64_t ullBytes, const char *pstrBlock)
{
    tSink.Expect();
    std::string strFrom = "FILE:" + strFile;
    std::string strTo = "TCP:127.0.0.1:" + std::to_string(tSink.Port());
    Clock::time_point tStart = Clock::now();
    pid_t tPid = fork();
    if (tPid == 0) {
        if (pstrBlock != nullptr) {
            execlp("socat", "socat", "-u", "-b", pstrBlock, strFrom.c_str(), strTo.c_str(),
                   static_cast<char *>(nullptr));
        } else {
            execlp("socat", "socat", "-u", strFrom.c_str(), strTo.c_str(), static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    Clock::time_point tEnd;
    uint64_t ull = tSink.Wait(&tEnd);
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0 || ull != ullBytes) {
        fprintf(stderr, "socat failed (status %d, %llu bytes)\n", iStatus, static_cast<unsigned long long>(ull));
        exit(1);
    }
    return std::chrono::duration<double>(tEnd - tStart).count();
}

/* A file of that many bytes of the chunk's pattern, read once so that it sits in the page cache. */
std::string MakeFile(const ByteT *pbChunk, long lChunks)
{
    char acPath[] = "/tmp/kt-wexsend-XXXXXX";
    int iFd = mkstemp(acPath);
    for (long l = 0; l < lChunks; ++l) {
        if (write(iFd, pbChunk, kChunkBytes) != static_cast<ssize_t>(kChunkBytes)) {
            perror("write");
            exit(1);
        }
    }
    lseek(iFd, 0, SEEK_SET);
    std::vector<char> ac(1 << 20);
    while (read(iFd, ac.data(), ac.size()) > 0) {
    }
    close(iFd);
    return acPath;
}

} // namespace

int main(int iArgc, char **apstrArgv)
{
    double dGiB = 4.0;
    int iRounds = 3;
    std::string strHome;
    if (!WexBenchArguments(iArgc, apstrArgv, "wexsend_bench", &dGiB, &iRounds)) {
        return 2;
    }
    if (!WexBenchHome(&strHome, "wexsend")) {
        return 1;
    }
    long lChunks = static_cast<long>(dGiB * 1024.0 * 1024.0 * 1024.0 / static_cast<double>(kChunkBytes) + 0.5);
    uint64_t ullBytes = static_cast<uint64_t>(lChunks) * kChunkBytes;

    WexContextO oContext = WexServerNewContext();
    for (uint64_t ull = 0; ull < kChunkBytes; ++ull) {
        oContext->atBuffer[ull] = static_cast<ByteT>(ull * 2654435761u >> 24);
    }
    std::string strFile = MakeFile(oContext->atBuffer, lChunks);
    Sink tSink;

    double dEngine = 1e30;
    double dSocat = 1e30;
    double dSocatChunk = 1e30;
    const std::string strChunk = std::to_string(kChunkBytes);
    for (int i = 0; i < iRounds; ++i) {
        dEngine = std::min(dEngine, EngineRun(tSink, oContext, lChunks));
        dSocat = std::min(dSocat, SocatRun(tSink, strFile, ullBytes, nullptr));
        dSocatChunk = std::min(dSocatChunk, SocatRun(tSink, strFile, ullBytes, strChunk.c_str()));
    }
    unlink(strFile.c_str());
    rmdir(strHome.c_str());

    double dMiB = static_cast<double>(ullBytes) / (1024.0 * 1024.0);
    printf("%.2f GiB over loopback into a discarding sink, best of %d rounds\n", dMiB / 1024.0, iRounds);
    printf("%-28s %10s %12s\n", "sender", "seconds", "MiB/s");
    printf("%-28s %10.3f %12.0f\n", "WexOutputData (513 blocks)", dEngine, dMiB / dEngine);
    printf("%-28s %10.3f %12.0f\n", "socat -u FILE TCP", dSocat, dMiB / dSocat);
    printf("%-28s %10.3f %12.0f\n", "socat -u -b 2101248", dSocatChunk, dMiB / dSocatChunk);
    printf("time ratio engine / socat -u: %.3f (goal <= 1.10); against socat with chunk-sized blocks: %.3f\n",
           dEngine / dSocat, dEngine / dSocatChunk);
    return 0;
}
