/*
 * digest_bench.cpp - the block digests over 1 GiB of random 4 KB blocks,
 * against their peers measured in the same run:
 *
 *   WexChecksumGet128Bit   against `openssl speed -provider legacy
 *                          -provider default -bytes 4096 md4` (goal: at
 *                          least 0.8 times OpenSSL's rate)
 *   WexChecksumGet128BitBlocks, the same digests in vector lanes, 4
 *                          and 8 at a time (AVX2, AVX-512VL), over runs of 16 blocks (the
 *                          files of the 20,000-file tree hold up to 16)
 *   CalculateRaid4Checksum against zlib's adler32 over the same blocks
 *                          (goal: at most 2 times adler32's time)
 *
 * Usage: kt_digest_bench [MiB]   (default 1024)
 *
 * Each of our passes and the adler32 pass runs three times and the best
 * time counts; openssl speed reports its own rate over its run.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "wexchecksum.h"
#include "wexmd4lanes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 4096;

template <typename Fn>
double BestSeconds(Fn fnPass)
{
    double dBest = 1e30;
    for (int i = 0; i < 3; ++i) {
        Clock::time_point tStart = Clock::now();
        fnPass();
        double d = std::chrono::duration<double>(Clock::now() - tStart).count();
        dBest = d < dBest ? d : dBest;
    }
    return dBest;
}

/* OpenSSL's MD4 rate for 4096-byte blocks in bytes per second; 0 when it cannot be run. */
double OpenSslMd4Rate()
{
    FILE *pPipe = popen("openssl speed -provider legacy -provider default -bytes 4096 md4 2>/dev/null", "r");
    if (pPipe == nullptr) {
        return 0;
    }
    char acLine[512];
    double dRate = 0;
    while (fgets(acLine, sizeof acLine, pPipe) != nullptr) {
        double dThousands = 0;
        if (strncmp(acLine, "md4 ", 4) == 0 && sscanf(acLine + 4, " %lfk", &dThousands) == 1) {
            dRate = dThousands * 1000.0;
        }
    }
    pclose(pPipe);
    return dRate;
}

} // namespace

int main(int argc, char **argv)
{
    size_t lMiB = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
    size_t lBlocks = lMiB * 1024 * 1024 / kBlock;
    std::vector<unsigned char> vData(lBlocks * kBlock);
    uint64_t ullState = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i + 8 <= vData.size(); i += 8) {
        ullState ^= ullState << 13;
        ullState ^= ullState >> 7;
        ullState ^= ullState << 17;
        memcpy(&vData[i], &ullState, 8);
    }
    printf("digest_bench: %zu MiB in %zu blocks of %zu bytes\n", lMiB, lBlocks, kBlock);

    unsigned char acSink[16] = {0};
    double dMd4 = BestSeconds([&] {
        unsigned char acDigest[16];
        for (size_t b = 0; b < lBlocks; ++b) {
            WexChecksumGet128Bit(&vData[b * kBlock], kBlock, acDigest);
            acSink[b % 16] ^= acDigest[0];
        }
    });
    const int aiKernels[3] = {WEX_MD4_LANES4, WEX_MD4_LANES8_AVX2, WEX_MD4_LANES8_AVX512};
    double adLanes[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        WexChecksumSetLanes(aiKernels[i]);
        adLanes[i] = BestSeconds([&] {
            unsigned char acDigests[16 * 16];
            for (size_t b = 0; b < lBlocks; b += 16) {
                size_t n = lBlocks - b < 16 ? lBlocks - b : 16;
                WexChecksumGet128BitBlocks(&vData[b * kBlock], n, acDigests, 16);
                acSink[b % 16] ^= acDigests[0];
            }
        });
    }
    WexChecksumSetLanes(WEX_MD4_BEST);
    double dRaid = BestSeconds([&] {
        WexBackupRaid4ChecksumT tEntry;
        memset(&tEntry, 0, sizeof tEntry);
        for (size_t b = 0; b < lBlocks; ++b) {
            CalculateRaid4Checksum(&vData[b * kBlock], kBlock, &tEntry);
            acSink[b % 16] ^= tEntry.atChecksum[0];
        }
    });
    double dAdler = BestSeconds([&] {
        for (size_t b = 0; b < lBlocks; ++b) {
            uLong ulAdler = adler32(1L, &vData[b * kBlock], kBlock);
            acSink[b % 16] ^= static_cast<unsigned char>(ulAdler);
        }
    });
    double dOpenSsl = OpenSslMd4Rate();

    double dBytes = static_cast<double>(vData.size());
    double dMd4Rate = dBytes / dMd4;
    printf("WexChecksumGet128Bit   %8.1f MB/s (%.3f s)\n", dMd4Rate / 1e6, dMd4);
    if (dOpenSsl > 0) {
        printf("openssl speed md4      %8.1f MB/s\n", dOpenSsl / 1e6);
        printf("  ratio ours / openssl: %.2f (goal >= 0.80: %s)\n", dMd4Rate / dOpenSsl,
               dMd4Rate / dOpenSsl >= 0.8 ? "met" : "NOT met");
    } else {
        printf("openssl speed md4: could not be run\n");
    }
    printf("  in 4 lanes           %8.1f MB/s (%.3f s)\n", dBytes / adLanes[0] / 1e6, adLanes[0]);
    printf("  in 8 lanes, AVX2     %8.1f MB/s (%.3f s; 4 lanes when the processor lacks AVX2)\n",
           dBytes / adLanes[1] / 1e6, adLanes[1]);
    printf("  in 8 lanes, AVX-512  %8.1f MB/s (%.3f s; AVX2 when the processor lacks AVX-512VL)\n",
           dBytes / adLanes[2] / 1e6, adLanes[2]);
    printf("CalculateRaid4Checksum %8.1f MB/s (%.3f s)\n", dBytes / dRaid / 1e6, dRaid);
    printf("zlib adler32           %8.1f MB/s (%.3f s)\n", dBytes / dAdler / 1e6, dAdler);
    printf("  ratio ours / adler32 time: %.2f (goal <= 2.00: %s)\n", dRaid / dAdler,
           dRaid / dAdler <= 2.0 ? "met" : "NOT met");
    printf("(sink %02x)\n", acSink[0] ^ acSink[7]);
    return 0;
}
