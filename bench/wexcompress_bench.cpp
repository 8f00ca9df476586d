/*
 * wexcompress_bench.cpp - chunk compression of the transfer server:
 * WexBackupDoCompression at level 6 on 1 GiB of full chunks (513 blocks),
 * against python3's zlib.compress(chunk, 6) on the same chunks, measured
 * in the same run.
 *
 * The chunks: half of them the project's own source files (*.cpp, *.h,
 * *.py, *.txt under the source tree) repeated end to end, half random
 * blocks, alternating, written once to a file in /dev/shm that both sides
 * map.  Only the compression calls are timed: the copy of a chunk into the
 * session buffer (C++) or out of the map (python) is not.  The C++ time
 * includes what the function does for every chunk: reading the three
 * settings, its 4 MiB destination buffer, the frame and the copy back into
 * the session buffer.  Runs alternate; the best of each side is kept.
 *
 * Usage: wexcompress_bench [GiB] [rounds]   (default 1 and 2)
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "coding.h"
#include "context.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbench.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = WEX_STREAM_MAX_CHUNK;

/* The project's text, concatenated. */
std::string SourceText()
{
    std::string str;
    for (const auto &t : std::filesystem::recursive_directory_iterator(KT_SOURCE_DIR)) {
        std::string strPath = t.path().string();
        std::string strExt = t.path().extension().string();
        if (!t.is_regular_file() || strPath.find("/build") != std::string::npos ||
            strPath.find("/.git/") != std::string::npos ||
            (strExt != ".cpp" && strExt != ".h" && strExt != ".py" && strExt != ".txt")) {
            continue;
        }
        std::ifstream tIn(strPath, std::ios::binary);
        str.append(std::istreambuf_iterator<char>(tIn), std::istreambuf_iterator<char>());
    }
    return str;
}

/* The chunk file: even chunks text (continuing through the sources), odd chunks random. */
bool MakeChunks(const std::string &strPath, long lChunks)
{
    std::string strText = SourceText();
    if (strText.empty()) {
        return false;
    }
    FILE *pFile = fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        return false;
    }
    std::vector<uint8_t> ab(kChunk);
    std::mt19937_64 tGen(20240229);
    size_t nText = 0;
    for (long l = 0; l < lChunks; ++l) {
        if (l % 2 == 0) {
            for (size_t n = 0; n < kChunk; ++n) {
                ab[n] = static_cast<uint8_t>(strText[nText]);
                nText = (nText + 1) % strText.size();
            }
        } else {
            for (size_t n = 0; n < kChunk; n += 8) {
                uint64_t ull = tGen();
                memcpy(ab.data() + n, &ull, 8);
            }
        }
        if (fwrite(ab.data(), 1, kChunk, pFile) != kChunk) {
            fclose(pFile);
            return false;
        }
    }
    return fclose(pFile) == 0;
}

struct Result {
    double dSeconds = 0;
    uint64_t ullCompressed = 0;
};

Result Agent(WexBackupContextO o, const uint8_t *pbChunks, long lChunks)
{
    Result t;
    auto *oWex = o->oWexContext;
    for (long l = 0; l < lChunks; ++l) {
        memcpy(oWex->atBuffer, pbChunks + static_cast<size_t>(l) * kChunk, kChunk);
        o->tOutput.ulChunkBlock = WEX_STREAM_MAX_DATA_BLOCKS;
        auto tStart = Clock::now();
        if (!WexBackupDoCompression(oWex, &o->tCompress, &o->tOutput, &o->tSupportFiles)) {
            fprintf(stderr, "chunk %ld not compressed\n", l);
            exit(1);
        }
        t.dSeconds += std::chrono::duration<double>(Clock::now() - tStart).count();
        t.ullCompressed += kt::GetLe32(oWex->atBuffer + WEX_FRAME_AT_LENGTH);
    }
    return t;
}

Result Python(const std::string &strPath)
{
    const char *pstrScript =
        "import mmap, sys, time, zlib\n"
        "n = 2101248\n"
        "f = open(sys.argv[1], 'rb'); m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
        "total = 0.0; size = 0\n"
        "for at in range(0, len(m), n):\n"
        "    chunk = m[at:at + n]\n"
        "    t = time.perf_counter(); z = zlib.compress(chunk, 6); total += time.perf_counter() - t\n"
        "    size += len(z)\n"
        "print(total, size, zlib.ZLIB_RUNTIME_VERSION)\n";
    std::string strCommand = "python3 -c \"" + std::string(pstrScript) + "\" '" + strPath + "'";
    Result t;
    FILE *pPipe = popen(strCommand.c_str(), "r");
    char acVersion[64] = "";
    if (pPipe == nullptr || fscanf(pPipe, "%lf %lu %63s", &t.dSeconds, &t.ullCompressed, acVersion) != 3) {
        fprintf(stderr, "python3 did not report\n");
        exit(1);
    }
    pclose(pPipe);
    static bool bShown = false;
    if (!bShown) {
        printf("python3 zlib %s, this program's zlib %s\n", acVersion, zlibVersion());
        bShown = true;
    }
    return t;
}

} // namespace

int main(int iArgc, char **apstrArgv)
{
    double dGiB = 1.0;
    int iRounds = 2;
    std::string strHome;
    if (!WexBenchArguments(iArgc, apstrArgv, "wexcompress_bench", &dGiB, &iRounds)) {
        return 2;
    }
    if (!WexBenchHome(&strHome, "wexcompress")) {
        return 1;
    }
    long lChunks = static_cast<long>(dGiB * 1024.0 * 1024.0 * 1024.0 / static_cast<double>(kChunk) + 0.5);
    std::string strFile = "/dev/shm/kt-wexcompress-" + std::to_string(getpid());
    if (!MakeChunks(strFile, lChunks)) {
        fprintf(stderr, "cannot write %s\n", strFile.c_str());
        return 1;
    }
    int iFd = open(strFile.c_str(), O_RDONLY | O_CLOEXEC);
    size_t nBytes = static_cast<size_t>(lChunks) * kChunk;
    auto *pbChunks = static_cast<const uint8_t *>(mmap(nullptr, nBytes, PROT_READ, MAP_SHARED, iFd, 0));
    if (pbChunks == MAP_FAILED) {
        return 1;
    }

    WexContextO oWex = WexServerNewContext();
    WexBackupContextO o = WexBackupContextNew();
    ObjIncRefCount(oWex);
    o->oWexContext = oWex;
    o->tOutput.oWexHeader = WexHeaderNew();
    Result tAgent{1e30, 0};
    Result tPython{1e30, 0};
    for (int i = 0; i < iRounds; ++i) {
        Result t = Agent(o, pbChunks, lChunks);
        tAgent = t.dSeconds < tAgent.dSeconds ? t : tAgent;
        t = Python(strFile);
        tPython = t.dSeconds < tPython.dSeconds ? t : tPython;
    }
    munmap(const_cast<uint8_t *>(pbChunks), nBytes);
    close(iFd);
    unlink(strFile.c_str());
    ObjRelease(o);
    ObjRelease(oWex);
    std::filesystem::remove_all(strHome);

    double dMiB = static_cast<double>(nBytes) / (1024.0 * 1024.0);
    printf("%ld chunks of 513 blocks (%.2f GiB: half source text, half random), level 6, best of %d rounds\n",
           lChunks, dMiB / 1024.0, iRounds);
    printf("%-32s %10s %10s %14s\n", "compressor", "seconds", "MiB/s", "compressed");
    printf("%-32s %10.3f %10.0f %14lu\n", "WexBackupDoCompression", tAgent.dSeconds, dMiB / tAgent.dSeconds,
           static_cast<unsigned long>(tAgent.ullCompressed));
    printf("%-32s %10.3f %10.0f %14lu\n", "python3 zlib.compress(chunk, 6)", tPython.dSeconds,
           dMiB / tPython.dSeconds, static_cast<unsigned long>(tPython.ullCompressed));
    printf("time ratio agent / python3: %.3f (goal <= 1.10)\n", tAgent.dSeconds / tPython.dSeconds);
    return 0;
}
