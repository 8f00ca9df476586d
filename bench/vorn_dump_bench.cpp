/*
 * vorn_dump_bench.cpp - the dump-file side of recording a stream: 1 GiB of
 * stream blocks (fixed seed, each block half random, half text) recorded from
 * memory into dump files on a tmpfs, raw, compressed (-c) and encrypted (-x),
 * each against a peer fed the same bytes in the same run:
 *
 *   raw  against writing the bytes with write(2) in 64 KiB pieces (each
 *        copied once first, as the recorder copies each block into in_buf)
 *   -c   against `gzip -6` of the raw dump
 *   -x   against `openssl enc -aes-128-ctr` plus `openssl dgst -sha512 -hmac`
 *
 * The stream's socket and the reader program are not part of this: it shows
 * what the dump files themselves cost.
 *
 *   vorn_dump_bench [directory on a tmpfs, default /dev/shm] [MiB, default 1024]
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dumpfile.h"
#include "vornbench.h"

namespace {

using vornbench::Seconds;
using vornbench::Shell;
using vornbench::WaitFor;

/* 64 MiB of blocks, repeated to the stream's size (far beyond any compressor's window). */
std::vector<unsigned char> Pattern()
{
    std::vector<unsigned char> v(64u << 20);
    uint64_t x = 0x2545F4914F6CDD1DULL;
    static const char acText[] = "recorded stream blocks of a baseline transfer, ";
    for (size_t i = 0; i < v.size(); ++i) {
        if ((i % VN_BLOCK_SIZE) < VN_BLOCK_SIZE / 2) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v[i] = static_cast<unsigned char>(x);
        } else {
            v[i] = static_cast<unsigned char>(acText[i % (sizeof acText - 1)]);
        }
    }
    return v;
}

double Record(const std::string &strPrefix, const std::vector<unsigned char> &vPattern, size_t nBlocks, bool bCompress,
              bool bEncrypt)
{
    rpl_Session s;
    s.output_file[0] = strPrefix;
    s.output_file_count = 1;
    s.compress = bCompress;
    s.encrypt = bEncrypt;
    const char acPassword[] = "bench#pass-2024";
    rpl_set_password(&s, acPassword, sizeof acPassword - 1);
    auto t0 = std::chrono::steady_clock::now();
    if (!open_output_dump(&s) || !init_vorn_comp_encr(&s)) {
        exit(1);
    }
    const size_t nPatternBlocks = vPattern.size() / VN_BLOCK_SIZE;
    for (size_t i = 0; i < nBlocks; ++i) {
        memcpy(s.in_buf, vPattern.data() + (i % nPatternBlocks) * VN_BLOCK_SIZE, VN_BLOCK_SIZE);
        if (!write_dump_block(&s)) {
            exit(1);
        }
    }
    if (!close_output_file(&s)) {
        exit(1);
    }
    return Seconds(t0);
}

double WritePlain(const std::string &strPath, const std::vector<unsigned char> &vPattern, size_t nBytes)
{
    auto t0 = std::chrono::steady_clock::now();
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<unsigned char> vPiece(VN_CHUNK_SIZE);
    for (size_t n = 0; n < nBytes; n += VN_CHUNK_SIZE) {
        /* the copy stands for the peer's read, as the copy into in_buf stands for the recorder's */
        memcpy(vPiece.data(), vPattern.data() + n % vPattern.size(), VN_CHUNK_SIZE);
        if (write(iFd, vPiece.data(), VN_CHUNK_SIZE) != VN_CHUNK_SIZE) {
            exit(1);
        }
    }
    fsync(iFd);
    close(iFd);
    return Seconds(t0);
}

void RemoveDumps(const std::string &strPrefix)
{
    for (int i = 0; unlink(vn_dump_file_name(strPrefix, i).c_str()) == 0; ++i) {
    }
}

void Report(const char *pstrName, double dOurs, double dPeer, double dGoal, size_t nBytes)
{
    double dMiB = static_cast<double>(nBytes) / (1 << 20);
    printf("%-4s %8.2f s (%7.1f MiB/s)   peer %8.2f s (%7.1f MiB/s)   ratio %.2f (goal <= %.1f: %s)\n", pstrName,
           dOurs, dMiB / dOurs, dPeer, dMiB / dPeer, dOurs / dPeer, dGoal, dOurs / dPeer <= dGoal ? "met" : "not met");
}

} // namespace

int main(int argc, char **argv)
{
    std::string strDir = argc > 1 ? argv[1] : "/dev/shm";
    size_t nMiB = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1024;
    const size_t nBytes = nMiB << 20;
    const size_t nBlocks = nBytes / VN_BLOCK_SIZE;
    std::string strWork = strDir + "/vorn-dump-bench-" + std::to_string(getpid());
    if (mkdir(strWork.c_str(), 0700) != 0) {
        perror(strWork.c_str());
        return 1;
    }
    std::vector<unsigned char> vPattern = Pattern();
    std::string strRaw = strWork + "/plain";
    printf("%zu MiB of stream blocks into %s\n", nMiB, strWork.c_str());

    double dPlain = WritePlain(strRaw, vPattern, nBytes);
    double dRaw = Record(strWork + "/r", vPattern, nBlocks, false, false);
    RemoveDumps(strWork + "/r");
    Report("raw", dRaw, dPlain, 1.1, nBytes);

    double dGzip = Shell("gzip -6 -c '" + strRaw + "' > '" + strWork + "/plain.gz'");
    unlink((strWork + "/plain.gz").c_str());
    double dCompress = Record(strWork + "/c", vPattern, nBlocks, true, false);
    RemoveDumps(strWork + "/c");
    Report("-c", dCompress, dGzip, 1.2, nBytes);

    const std::string strKey = "000102030405060708090a0b0c0d0e0f";
    double dOpenssl = Shell("openssl enc -aes-128-ctr -K " + strKey + " -iv " + strKey + " -in '" + strRaw +
                            "' -out '" + strWork + "/plain.enc' && openssl dgst -sha512 -hmac bench-key '" + strWork +
                            "/plain.enc' > /dev/null");
    unlink((strWork + "/plain.enc").c_str());
    double dEncrypt = Record(strWork + "/x", vPattern, nBlocks, false, true);
    RemoveDumps(strWork + "/x");
    Report("-x", dEncrypt, dOpenssl, 1.3, nBytes);

    unlink(strRaw.c_str());
    rmdir(strWork.c_str());
    return 0;
}
